#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brevanto {

// The keys the helper keeps in its user defaults.
struct DefaultsKey {
    static constexpr std::string_view helperID = "helperID";
    static constexpr std::string_view allowNewPhones = "allowNewPhones";
    static constexpr std::string_view coverLookup = "coverLookup";
    static constexpr std::string_view levelMeter = "levelMeter";
    static constexpr std::string_view checkUpdates = "checkUpdates";  // legacy, moved to the updater
    static constexpr std::string_view accessMusic = "access.music";
    static constexpr std::string_view accessSpotify = "access.spotify";
    static constexpr std::string_view screenSaverIdleTimeBefore = "screenSaverIdleTimeBefore";
    static constexpr std::string_view zentroviaAppShown = "zentroviaAppShown";
    // The desktop portal's grant of key events on Wayland: its restore token, and a refusal.
    static constexpr std::string_view remoteDesktopRestoreToken = "remoteDesktop.restoreToken";
    static constexpr std::string_view remoteDesktopRefused = "remoteDesktop.refused";
    // The listeners' last ports, tried first at the next start.
    static constexpr std::string_view pairingPort = "pairingPort";
    static constexpr std::string_view controlPort = "controlPort";
};

// Typed settings under text keys. Types are kept: a value stored as a text never reads as a
// Boolean, and a value of another type reads as absent. Used on the main loop; the forms here
// also tolerate other threads.
class UserDefaults {
public:
    // What a key can hold. A key holding anything else (a list, a map, null, kept from another
    // writer) reads as absent through every typed read.
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    virtual ~UserDefaults() = default;

    virtual std::optional<Value> value(std::string_view key) const = 0;
    // Stores `value` under `key`. True when it was also made durable (always, in memory).
    virtual bool setValue(std::string_view key, Value value) = 0;
    // A missing key is no error. True when the change was also made durable.
    virtual bool remove(std::string_view key) = 0;
    // True when values kept before this run could not be read (a file moved aside as
    // corrupt, or one that cannot be read at all): what is missing now may have existed.
    virtual bool lostEarlierValues() const { return false; }

    bool set(std::string_view key, Value v);
    bool set(std::string_view key, bool v);
    bool set(std::string_view key, std::int64_t v);
    bool set(std::string_view key, int v);
    bool set(std::string_view key, double v);
    bool set(std::string_view key, std::string v);
    bool set(std::string_view key, std::string_view v);
    bool set(std::string_view key, const char* v);

    // A stored Boolean only.
    std::optional<bool> boolean(std::string_view key) const;
    // A stored text only.
    std::optional<std::string> string(std::string_view key) const;
    // A stored whole number (also one stored as 300.0) that fits 64 bits.
    std::optional<std::int64_t> integer(std::string_view key) const;
    // Any stored number.
    std::optional<double> number(std::string_view key) const;

    // The lenient Boolean reading that "levelMeter" has always had: a Boolean as it is; a
    // number is true when not zero; a text is true when, after leading blanks, an optional sign
    // and zeros, it starts with Y, y, T, t or a digit 1 to 9; anything else, or nothing, is false.
    bool lenientBoolean(std::string_view key) const;
    static bool lenientBoolean(const std::optional<Value>& value);
};

}  // namespace brevanto
