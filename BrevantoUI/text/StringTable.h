#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brevanto {

// Texts keyed by their English form. A key with no entry shows as itself, so the English
// table is empty.
class StringTable {
public:
    StringTable() = default;
    explicit StringTable(std::unordered_map<std::string, std::string> entries) : entries_(std::move(entries)) {}

    // The application's main table.
    static const StringTable& main();

    std::string lookup(std::string_view key) const;
    // Looks `key` up, then puts the values in place of its "%@" markers.
    std::string format(std::string_view key, std::initializer_list<std::string_view> values) const;

    // Replaces each "%@" of `pattern` by the next value in one pass: an inserted value is never
    // read again, so a phone named "%@" shows as "%@". A marker without a value stays as it is.
    static std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

private:
    std::unordered_map<std::string, std::string> entries_;
};

}  // namespace brevanto
