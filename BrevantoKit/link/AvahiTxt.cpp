/*
 * Turns Avahi's linked list of raw TXT entries into key and value pairs, splitting each entry at
 * its first equals sign.
 */
#include "link/AvahiTxt.h"

#include <algorithm>

namespace brevanto {

TxtRecord txtRecordOf(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
        const char* data = reinterpret_cast<const char*>(avahi_string_list_get_text(l));
        // Built from the length, so a value may hold zero bytes.
        const std::string entry(data, avahi_string_list_get_size(l));
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == 0) continue;  // no key
        std::string key = entry.substr(0, eq);
        // "a=b=c" gives key a with value b=c.
        std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        // A key counts once; the first one wins.
        if (std::none_of(txt.begin(), txt.end(), [&](const auto& p) { return p.first == key; })) {
            txt.emplace_back(std::move(key), std::move(value));
        }
    }
    return txt;
}

}  // namespace brevanto
