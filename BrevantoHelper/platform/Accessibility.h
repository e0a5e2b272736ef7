#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace brevanto {

// One Accessibility element: an application (node 0) or an element inside it. Elements are
// values: two application elements of one process are equal, as the Parts rely on.
struct AXElement {
    std::int32_t pid = 0;
    std::uint64_t node = 0;

    bool isApplication() const { return node == 0; }
    friend auto operator<=>(const AXElement&, const AXElement&) = default;
};

struct AXPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const AXPoint&, const AXPoint&) = default;
};

struct AXSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const AXSize&, const AXSize&) = default;
};

// An attribute's value: nothing, a flag, a number, a text, a position, a size, one element or
// a list of them ("AXWindows", "AXChildren").
using AXValue = std::variant<std::monostate, bool, double, std::string, AXPoint, AXSize, AXElement, std::vector<AXElement>>;

// The Accessibility API's result codes.
namespace axerror {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidUIElement = -25202;
inline constexpr int cannotComplete = -25204;  // also what a hung application answers
inline constexpr int attributeUnsupported = -25205;
inline constexpr int actionUnsupported = -25206;
inline constexpr int notImplemented = -25208;
inline constexpr int apiDisabled = -25211;  // the process is not trusted
inline constexpr int noValue = -25212;
}  // namespace axerror

// The Accessibility service: whether this process may control other applications, and their
// elements' attributes and actions. Any thread: the window queue and the main loop both call
// it. Every call answers one of the codes above.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether the process is trusted, without prompting.
    virtual bool isProcessTrusted() const = 0;
    // The same check with the prompt option: the system may ask the user to grant trust.
    virtual bool promptForTrust() = 0;

    static AXElement application(std::int32_t pid) { return AXElement{pid, 0}; }
    // How long calls to the element's application may wait for an answer.
    virtual int setMessagingTimeout(const AXElement& element, double seconds) = 0;
    virtual int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) = 0;
    virtual int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) = 0;
    virtual int performAction(const AXElement& element, const std::string& action) = 0;
    // Asks the desktop to have applications publish their elements, as a screen reader does, or
    // gives that request back. Where elements are always published this does nothing.
    virtual void assist(bool on) { (void)on; }
};

}  // namespace brevanto
