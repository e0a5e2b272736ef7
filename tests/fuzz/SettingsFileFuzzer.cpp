// The settings file (defaults.json) as the helper reads it at start and writes it back on the
// first change. A JSON object is taken as it is; anything else is moved aside untouched and the
// helper starts empty; a change then writes a file that reads back with every value kept,
// including the keys this program does not know.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzCheck.h"
#include "ScratchDir.h"
#include "core/settings/UserDefaultsFile.h"

using namespace brevanto;
using nlohmann::json;

namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value a key must read as, by the rules of UserDefaults::Value.
std::optional<UserDefaults::Value> typed(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return UserDefaults::Value(j.get<bool>());
        case json::value_t::number_integer: return UserDefaults::Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u <= std::uint64_t(INT64_MAX)) return UserDefaults::Value(std::int64_t(u));
            return UserDefaults::Value(double(u));
        }
        case json::value_t::number_float: return UserDefaults::Value(j.get<double>());
        case json::value_t::string: return UserDefaults::Value(j.get<std::string>());
        default: return std::nullopt;
    }
}

bool finite(const json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured()) {
        for (const auto& element : j) {
            if (!finite(element)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emptyFuzzScratchDir();
    const std::filesystem::path file = fuzzScratchDir() / "defaults.json";
    writeFuzzFile(file, data, size);
    const std::string original(reinterpret_cast<const char*>(data), size);

    const json reference = json::parse(original, nullptr, false);
    // A NUL byte ends the reference parser's input early; the store sets such a file aside.
    const bool isObject = !reference.is_discarded() && reference.is_object() && original.find('\0') == std::string::npos;

    {
        UserDefaultsFile defaults(file);
        FUZZ_CHECK(defaults.writable(), "a file that could be read or moved aside left the store read-only");
        if (isObject) {
            FUZZ_CHECK(!defaults.movedAside(), "a JSON object was moved aside");
            for (const auto& [key, value] : reference.items()) {
                FUZZ_CHECK(defaults.value(key) == typed(value), "a key does not read as the file holds it");
            }
        } else {
            FUZZ_CHECK(defaults.movedAside().has_value(), "a file that is no JSON object was not moved aside");
            FUZZ_CHECK(contents(*defaults.movedAside()) == original, "the file moved aside is not the file found");
            FUZZ_CHECK(!std::filesystem::exists(file), "the unreadable file is still in place");
            FUZZ_CHECK(!defaults.value("helperID"), "a store started from an unreadable file is not empty");
        }
        FUZZ_CHECK(defaults.setValue("helperID", std::string("HELPER-FUZZ")), "a change was not written");
    }

    // What was written reads back, the change and everything else (numbers too large for a
    // double read as infinity, which JSON cannot hold: those alone may not survive).
    UserDefaultsFile again(file);
    FUZZ_CHECK(!again.movedAside(), "the file the helper wrote does not read back");
    FUZZ_CHECK(again.string("helperID") == std::optional<std::string>("HELPER-FUZZ"), "the change was lost");
    const json written = json::parse(contents(file), nullptr, false);
    FUZZ_CHECK(!written.is_discarded() && written.is_object(), "the file written is no JSON object");
    if (isObject) {
        for (const auto& [key, value] : reference.items()) {
            if (key == "helperID" || !finite(value)) continue;
            FUZZ_CHECK(again.value(key) == typed(value), "a value was lost or changed by the rewrite");
            FUZZ_CHECK(written.contains(key) && written[key] == value, "a key was lost or changed by the rewrite");
        }
    }
    return 0;
}
