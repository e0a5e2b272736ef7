#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/Observable.h"

namespace brevanto {

// A value stored in another application's settings, with the type it was stored with: a
// Boolean, a whole number, a real number, a text, or anything else (data, a list, a map).
struct OtherPreference {
    friend bool operator==(const OtherPreference&, const OtherPreference&) = default;
};
using PreferenceValue = std::variant<bool, std::int64_t, double, std::string, OtherPreference>;

// Other applications' settings (preference domains such as "com.apple.finder") and the
// appearance the desktop gives this application. Any thread.
class Preferences {
public:
    virtual ~Preferences() = default;

    // The application's domain for the current user, any host.
    virtual bool synchronizeApp(const std::string& domain) = 0;
    virtual std::optional<PreferenceValue> appValue(const std::string& key, const std::string& domain) = 0;

    // The domain for the current user and the current host. A failed synchronisation means the
    // written values may not have reached the store.
    virtual std::optional<PreferenceValue> hostValue(const std::string& key, const std::string& domain) = 0;
    virtual void setHostValue(const std::string& key, const std::string& domain,
                              const std::optional<PreferenceValue>& value) = 0;
    virtual bool synchronizeHost(const std::string& domain) = 0;

    // The effective appearance's best match among `names` (in order of preference); none when
    // it matches none of them.
    virtual std::optional<std::string> bestAppearanceMatch(const std::vector<std::string>& names) = 0;
    // Calls `observer` on some thread after each change of the effective appearance (no call
    // for the value at subscription), for as long as the subscription lives.
    [[nodiscard]] virtual Subscription observeAppearance(std::function<void()> observer) = 0;

    // Whether the desktop asks applications to reduce motion. Any thread; cheap enough for
    // every animation frame.
    virtual bool reducesMotion() const { return false; }
};

namespace appearance {
inline constexpr const char* darkAqua = "NSAppearanceNameDarkAqua";
inline constexpr const char* aqua = "NSAppearanceNameAqua";
}  // namespace appearance

}  // namespace brevanto
