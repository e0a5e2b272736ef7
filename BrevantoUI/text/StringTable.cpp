/*
 * Finds a text by its key and fills its markers in order. format() chains the two steps, so the
 * values go into the translated pattern, or into the key itself when there is no entry.
 */
#include "text/StringTable.h"

namespace brevanto {

const StringTable& StringTable::main() {
    static const StringTable table;
    return table;
}

std::string StringTable::lookup(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? std::string(key) : it->second;
}

std::string StringTable::format(std::string_view key, std::initializer_list<std::string_view> values) const {
    return fill(lookup(key), values);
}

std::string StringTable::fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size());
    auto next = values.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        // With one value "2", "%@ of %@" becomes "2 of %@". Surplus values are dropped, and a lone
        // '%' is copied as text.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '@' && next != values.end()) {
            out.append(*next++);
            i += 2;
        } else {
            out.push_back(pattern[i++]);
        }
    }
    return out;
}

}  // namespace brevanto
