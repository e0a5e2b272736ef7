// What a helper on the network says about itself before any connection: the TXT record as
// Avahi hands it over (here parsed from raw DNS-SD bytes) and the browse results the phone
// turns into helpers. Every entry is read once, keys as given and the first value of a key
// kept; every result that names a service becomes one helper with the id of its TXT record;
// nothing else does.

#include <fuzzer/FuzzedDataProvider.h>

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "link/AvahiTxt.h"
#include "link/InProcessRegistry.h"
#include "phone/HelperBrowser.h"
#include "runtime/ManualLoop.h"
#include "wire/BrevantoService.h"

using namespace brevanto;

namespace {

// The TXT record as the rules say, from the list's entries in order.
TxtRecord expectedTxt(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
        const std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
        const std::size_t eq = entry.find('=');
        if (entry.empty() || eq == 0) continue;
        const std::string key = entry.substr(0, eq);
        const bool seen = std::any_of(txt.begin(), txt.end(), [&](const auto& e) { return e.first == key; });
        if (!seen) txt.emplace_back(key, eq == std::string::npos ? std::string() : entry.substr(eq + 1));
    }
    return txt;
}

TxtRecord readTxt(FuzzedDataProvider& in) {
    const std::vector<std::uint8_t> wire = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
    AvahiStringList* list = nullptr;
    // Avahi wants a buffer even for an empty record.
    const std::uint8_t none = 0;
    if (avahi_string_list_parse(wire.empty() ? &none : wire.data(), wire.size(), &list) != 0) return {};
    const TxtRecord txt = txtRecordOf(list);
    FUZZ_CHECK(txt == expectedTxt(list), "the TXT record is not its entries, first value per key");
    for (const auto& [key, value] : txt) {
        FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos, "a TXT key is empty or holds '='");
    }
    avahi_string_list_free(list);
    return txt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto loop = ManualLoop::create("fuzz");
    auto registry = InProcessRegistry::create();
    auto browser = HelperBrowser::create(loop, false, registry);
    browser->setLog(nullptr);
    browser->start(loop->makeQueue("browser"));
    loop->runUntilIdle();

    const std::string types[] = {std::string(BrevantoService::controlType), std::string(BrevantoService::pairingType)};
    std::map<std::string, std::vector<BrowseResult>> injected;
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        BrowseResult result;
        if (in.ConsumeBool()) {
            result.endpoint.service = ServiceEndpoint{in.ConsumeRandomLengthString(80), in.ConsumeRandomLengthString(30),
                                                      in.ConsumeRandomLengthString(20)};
        }
        result.endpoint.host = in.ConsumeRandomLengthString(60);
        result.endpoint.port = in.ConsumeIntegral<std::uint16_t>();
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) result.interfaces.push_back(in.ConsumeRandomLengthString(16));
        if (in.ConsumeBool()) result.txt = readTxt(in);
        (void)result.endpoint.description();
        const std::string& type = types[in.ConsumeIntegralInRange<int>(0, 1)];
        injected[type].push_back(result);
        registry->injectResult(type, std::move(result));
        loop->runUntilIdle();
    }

    // The control services first, then the pairing services, each in the order seen.
    std::vector<HelperBrowser::Found> expected;
    for (const std::string& type : types) {
        for (const BrowseResult& result : injected[type]) {
            if (!result.endpoint.service) continue;
            HelperBrowser::Found found;
            found.name = result.endpoint.service->name;
            found.type = type;
            found.endpoint = result.endpoint;
            found.interfaces = result.interfaces;
            if (result.txt) {
                for (const auto& [key, value] : *result.txt) found.txt.emplace(key, value);
            }
            if (auto id = found.txt.find("id"); id != found.txt.end()) found.helperID = id->second;
            expected.push_back(found);
        }
    }
    const std::vector<HelperBrowser::Found> all = browser->allFound();
    FUZZ_CHECK(all == expected, "the helpers found are not the results that name a service");
    for (const auto& found : all) (void)std::hash<HelperBrowser::Found>{}(found);

    browser->stop();
    loop->runUntilIdle();
    return 0;
}
