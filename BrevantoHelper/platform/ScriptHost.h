#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevanto {

// How one script ran: not made at all, or run with or without an error dictionary.
struct ScriptOutcome {
    struct Error {
        std::optional<std::int64_t> number;  // none when absent or not a whole number
        std::optional<std::string> message;
    };
    bool created = true;  // false: the source did not give a script object
    std::optional<Error> error;
    std::optional<std::string> result;  // the result as text, when it has one
};

// One value a script answers with, shaped like an Apple event descriptor: a list is read item
// by item, counting from 1, and each value is read as the kind the caller asks for, which is
// coerced where the scripting system coerces and missing where it does not.
class ScriptValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Null {
        bool operator==(const Null&) const = default;
    };
    struct Data {
        Bytes bytes;
        bool operator==(const Data&) const = default;
    };
    using List = std::vector<ScriptValue>;
    using Storage = std::variant<Null, std::string, std::int64_t, double, bool, List, Data>;

    // A missing value. Made out of line: g++ 12 sees through an inline one and warns, wrongly,
    // that moving it reads uninitialized storage.
    ScriptValue();
    static ScriptValue text(std::string value) { return ScriptValue(std::in_place_type<std::string>, std::move(value)); }
    static ScriptValue integer(std::int64_t value) { return ScriptValue(std::in_place_type<std::int64_t>, value); }
    static ScriptValue real(double value) { return ScriptValue(std::in_place_type<double>, value); }
    static ScriptValue boolean(bool value) { return ScriptValue(std::in_place_type<bool>, value); }
    static ScriptValue list(List items) { return ScriptValue(std::in_place_type<List>, std::move(items)); }
    static ScriptValue data(Bytes bytes) { return ScriptValue(std::in_place_type<Data>, Data{std::move(bytes)}); }

    bool isNull() const { return std::holds_alternative<Null>(value_); }
    bool isList() const { return std::holds_alternative<List>(value_); }

    // The number of items: 0 for anything but a list (a single value is not a list of one).
    std::size_t count() const;
    // Item `index`, counting from 1; none for 0, beyond the count, or when this is no list.
    std::optional<ScriptValue> item(std::size_t index) const;

    // Text as is; integers in decimal; reals in their shortest form with at least one digit
    // after the point ("90.0"); booleans as "true" or "false". None for a list, data or null.
    std::optional<std::string> stringValue() const;
    // Integers and reals; a text that is a whole decimal number. None otherwise.
    std::optional<double> doubleValue() const;
    // Integers in range; reals without a fraction in range; a text that is a whole decimal
    // number in range. None otherwise.
    std::optional<std::int32_t> int32Value() const;
    // Booleans; the texts "true" and "false"; integers 0 and 1. None otherwise.
    std::optional<bool> booleanValue() const;
    // The bytes of data, or of a text (UTF-8); empty for everything else.
    Bytes dataValue() const;

    // The value written as text for a log or an error detail: what stringValue() gives, a list
    // as {a, b}, data as «data n bytes», null as "missing value".
    std::string describe() const;

    const Storage& storage() const { return value_; }
    bool operator==(const ScriptValue&) const = default;

private:
    template <class T>
    ScriptValue(std::in_place_type_t<T> kind, T value) : value_(kind, std::move(value)) {}
    Storage value_;
};

// The error information a failed compile or run hands back: a dictionary of values by key.
struct ScriptErrorInfo {
    static constexpr const char* numberKey = "NSAppleScriptErrorNumber";
    static constexpr const char* messageKey = "NSAppleScriptErrorMessage";
    static constexpr const char* briefMessageKey = "NSAppleScriptErrorBriefMessage";
    static constexpr const char* appNameKey = "NSAppleScriptErrorAppName";

    std::map<std::string, ScriptValue> entries;

    // The usual dictionary: a number and a message.
    static ScriptErrorInfo make(std::int64_t number, const std::string& message);

    // The dictionary's own description, keys in order:
    // "{\n    NSAppleScriptErrorMessage = \"...\";\n    NSAppleScriptErrorNumber = -2741;\n}",
    // and "{\n}" when empty.
    std::string description() const;
    bool operator==(const ScriptErrorInfo&) const = default;
};

// What running a compiled script gave: its result, or the error information.
using ScriptRun = std::variant<ScriptValue, ScriptErrorInfo>;

// One script object made from a source text: compiled once, then run any number of times.
// Used on one thread at a time (the caller's serial queue); blocking.
class Script {
public:
    virtual ~Script() = default;
    // None on success; otherwise the error information (possibly empty).
    virtual std::optional<ScriptErrorInfo> compile() = 0;
    // Runs the compiled script. Only after a successful compile().
    virtual ScriptRun execute() = 0;
};

using ScriptPtr = std::shared_ptr<Script>;

// Runs scripts that drive other applications (System Events, the players). Blocking: callers
// run it on their own serial queue.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // Makes, compiles and runs `source` in one go.
    virtual ScriptOutcome execute(const std::string& source) = 0;
    // A script object for `source`, not yet compiled; null when the source gives none.
    virtual ScriptPtr create(const std::string& source) = 0;
    // Whether the app a script addresses runs / is installed, for a host that knows better than
    // the workspace and the app catalogue (players reached another way); none: ask those.
    virtual std::optional<bool> isRunning(const std::string& bundleID) {
        (void)bundleID;
        return std::nullopt;
    }
    virtual std::optional<bool> isInstalled(const std::string& bundleID) {
        (void)bundleID;
        return std::nullopt;
    }
};

}  // namespace brevanto
