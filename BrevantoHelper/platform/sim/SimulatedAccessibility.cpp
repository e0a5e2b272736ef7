/*
 * Plays the accessibility API in memory, on state kept in the shared world and reached under the
 * world's lock. Reads and writes first ask whether the element can be reached, then look for a
 * planned failure, and only then touch the stored attributes. Writes and actions end up in a
 * journal whatever their outcome, and followers hear of the successful ones. The remaining methods
 * set up or inspect that same state directly, bypassing those checks and the journal.
 */
#include "platform/sim/SimulatedAccessibility.h"

namespace brevanto {

namespace {

// The code every call on `element` answers before looking at the attribute.
int reachable(const AccessibilityState& state, const AXElement& element) {
    // The order decides which error wins: missing trust hides a hung process, and a hung process
    // hides an unknown element.
    if (!state.trusted) return axerror::apiDisabled;
    if (state.hung.count(element.pid)) return axerror::cannotComplete;
    // An unknown application element answers as a process that doesn't respond, any other unknown
    // element as one that is no longer valid.
    if (!state.elements.count(element)) {
        return element.isApplication() ? axerror::cannotComplete : axerror::invalidUIElement;
    }
    return axerror::success;
}

// Planning the success code removes an earlier planned failure, so the name behaves normally
// again.
void setFailure(std::map<std::pair<AXElement, std::string>, int>& failures, const AXElement& element,
                const std::string& name, int code) {
    if (code == axerror::success) {
        failures.erase({element, name});
    } else {
        failures[{element, name}] = code;
    }
}

}  // namespace

bool SimulatedAccessibility::isProcessTrusted() const {
    auto held = world_->lock();
    return world_->part<AccessibilityState>(held).trusted;
}

bool SimulatedAccessibility::promptForTrust() {
    auto held = world_->lock();
    auto& state = world_->part<AccessibilityState>(held);
    // Only the time of the prompt is noted; asking doesn't grant trust, so the answer is the
    // current setting.
    state.prompts.push_back(world_->now());
    return state.trusted;
}

int SimulatedAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
    auto held = world_->lock();
    // Stored without the reachability check, so it succeeds even for a hung or unknown element.
    world_->part<AccessibilityState>(held).timeouts[element] = seconds;
    return axerror::success;
}

int SimulatedAccessibility::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    auto held = world_->lock();
    auto& state = world_->part<AccessibilityState>(held);
    // Counted before any check, so failed reads count too. The key is the process, not the
    // element: one read of the same attribute on each of two windows of a process makes 2.
    ++state.reads[{element.pid, attribute}];
    if (int code = reachable(state, element); code != axerror::success) return code;
    // A planned error comes before the lookup, so it applies even to an attribute the element
    // doesn't have.
    if (auto it = state.readErrors.find({element, attribute}); it != state.readErrors.end()) return it->second;
    const auto& attributes = state.elements.at(element);
    auto it = attributes.find(attribute);
    if (it == attributes.end()) return axerror::attributeUnsupported;
    // An attribute that is present but empty answers differently from one that is absent. In both
    // cases, as on every error, `value` is left untouched.
    if (std::holds_alternative<std::monostate>(it->second)) return axerror::noValue;
    value = it->second;
    return axerror::success;
}

int SimulatedAccessibility::setAttribute(const AXElement& element, const std::string& attribute,
                                         const AXValue& value) {
    return write(element, attribute, false, value);
}

int SimulatedAccessibility::performAction(const AXElement& element, const std::string& action) {
    return write(element, action, true, AXValue{});
}

// Shared path of attribute writes and actions. The code is settled first, then the value stored,
// then the journal written, so followers find both already up to date.
int SimulatedAccessibility::write(const AXElement& element, const std::string& name, bool action,
                                  const AXValue& value) {
    auto held = world_->lock();
    auto& state = world_->part<AccessibilityState>(held);
    int code = reachable(state, element);
    if (code == axerror::success) {
        if (auto it = state.writeErrors.find({element, name}); it != state.writeErrors.end()) code = it->second;
    }
    // Writing an attribute the element lacks creates it, where reading it would fail. An action
    // changes no attribute by itself.
    if (code == axerror::success && !action) state.elements[element][name] = value;
    state.journal.push_back(AXWrite{element, name, action, value, code, world_->now()});
    if (code == axerror::success) {
        // A copy, because a reference into the journal would dangle if the journal grew or was
        // cleared while followers run. They are called with the world's lock still held.
        const AXWrite done = state.journal.back();
        for (const auto& follower : state.followers) follower(done);
    }
    return code;
}

void SimulatedAccessibility::setTrusted(bool trusted) {
    auto held = world_->lock();
    world_->part<AccessibilityState>(held).trusted = trusted;
}

std::vector<TimePoint> SimulatedAccessibility::prompts() const {
    auto held = world_->lock();
    return world_->part<AccessibilityState>(held).prompts;
}

AXElement SimulatedAccessibility::addElement(std::int32_t pid, std::map<std::string, AXValue> attributes) {
    auto held = world_->lock();
    auto& state = world_->part<AccessibilityState>(held);
    // Makes the application element known, so that calls on it no longer fail as unreachable; if
    // it exists already, its attributes stay as they are.
    state.elements.try_emplace(Accessibility::application(pid));
    // Nodes are numbered separately for each process, starting at 1, so elements of different
    // processes can share a node number.
    const AXElement element{pid, ++state.nextNode[pid]};
    state.elements[element] = std::move(attributes);
    return element;
}

void SimulatedAccessibility::set(const AXElement& element, const std::string& attribute, AXValue value) {
    auto held = world_->lock();
    // Creates the element or the attribute if needed. Unlike setAttribute, it ignores planned
    // failures, leaves no journal entry and tells no follower.
    world_->part<AccessibilityState>(held).elements[element][attribute] = std::move(value);
}

std::map<std::string, AXValue> SimulatedAccessibility::attributes(const AXElement& element) const {
    auto held = world_->lock();
    const auto& elements = world_->part<AccessibilityState>(held).elements;
    auto it = elements.find(element);
    // An unknown element gives an empty map, the same as a known one without attributes.
    return it == elements.end() ? std::map<std::string, AXValue>{} : it->second;
}

// Affects every element of the process at once. The stored attributes are kept, so they can be
// read again once the hang is lifted.
void SimulatedAccessibility::setHung(std::int32_t pid, bool hung) {
    auto held = world_->lock();
    auto& state = world_->part<AccessibilityState>(held);
    if (hung) {
        state.hung.insert(pid);
    } else {
        state.hung.erase(pid);
    }
}

void SimulatedAccessibility::failRead(const AXElement& element, const std::string& attribute, int code) {
    auto held = world_->lock();
    setFailure(world_->part<AccessibilityState>(held).readErrors, element, attribute, code);
}

void SimulatedAccessibility::failWrite(const AXElement& element, const std::string& attributeOrAction, int code) {
    auto held = world_->lock();
    // Attributes and actions share one table of failures, so a planned code hits both a write and
    // an action of that name on the element.
    setFailure(world_->part<AccessibilityState>(held).writeErrors, element, attributeOrAction, code);
}

std::vector<AXWrite> SimulatedAccessibility::journal() const {
    auto held = world_->lock();
    return world_->part<AccessibilityState>(held).journal;
}

void SimulatedAccessibility::clearJournal() {
    auto held = world_->lock();
    world_->part<AccessibilityState>(held).journal.clear();
}

std::optional<double> SimulatedAccessibility::messagingTimeout(const AXElement& element) const {
    auto held = world_->lock();
    const auto& timeouts = world_->part<AccessibilityState>(held).timeouts;
    auto it = timeouts.find(element);
    // None means no timeout was ever set on this very element; one set on its application isn't
    // consulted.
    if (it == timeouts.end()) return std::nullopt;
    return it->second;
}

std::size_t SimulatedAccessibility::readCount(std::int32_t pid, const std::string& attribute) const {
    auto held = world_->lock();
    const auto& reads = world_->part<AccessibilityState>(held).reads;
    auto it = reads.find({pid, attribute});
    return it == reads.end() ? 0 : it->second;
}

void SimulatedAccessibility::clearReadCounts() {
    auto held = world_->lock();
    world_->part<AccessibilityState>(held).reads.clear();
}

void SimulatedAccessibility::follow(std::function<void(const AXWrite&)> follower) {
    auto held = world_->lock();
    // A follower hears only of writes made from now on; earlier journal entries aren't replayed.
    world_->part<AccessibilityState>(held).followers.push_back(std::move(follower));
}

}  // namespace brevanto
