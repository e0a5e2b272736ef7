/*
 * Records posted key events in the world's journal and passes them to the followers. Both post
 * methods fill in the fields of their own kind and leave the rest at the defaults; record then
 * stamps the time, appends and notifies under one hold of the lock, so followers see events in
 * journal order.
 */
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedBlockingCalls.h"

namespace brevanto {

bool SimulatedKeys::record(PostedKey event) {
    noteBlockingCall(*world_, "keys.post");
    auto held = world_->lock();
    auto& state = world_->part<KeysState>(held);
    // A refused event leaves no trace: neither the journal nor a follower gets it.
    if (!state.canMakeEvents) return false;
    event.at = world_->now();
    state.journal.push_back(event);
    // The lock is recursive, so a follower may read the world from here, but it must not call
    // follow(): growing the vector would invalidate this loop.
    for (const auto& follower : state.followers) follower(event);
    return true;
}

bool SimulatedKeys::canMakeKeyEvent(std::uint16_t) const {
    auto held = world_->lock();
    return world_->part<KeysState>(held).canMakeEvents;
}

bool SimulatedKeys::postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) {
    PostedKey event;
    event.kind = PostedKey::Kind::key;
    event.keyCode = keyCode;
    event.down = down;
    event.flags = flags;
    return record(event);
}

bool SimulatedKeys::postSystemDefined(std::int16_t subtype, std::uint64_t modifierFlags, std::int64_t data1,
                                      std::int64_t data2) {
    PostedKey event;
    event.kind = PostedKey::Kind::systemDefined;
    event.subtype = subtype;
    event.modifierFlags = modifierFlags;
    event.data1 = data1;
    event.data2 = data2;
    return record(event);
}

std::vector<PostedKey> SimulatedKeys::journal() const {
    auto held = world_->lock();
    return world_->part<KeysState>(held).journal;
}

void SimulatedKeys::clearJournal() {
    auto held = world_->lock();
    world_->part<KeysState>(held).journal.clear();
}

void SimulatedKeys::setCanMakeEvents(bool can) {
    auto held = world_->lock();
    world_->part<KeysState>(held).canMakeEvents = can;
}

void SimulatedKeys::follow(std::function<void(const PostedKey&)> follower) {
    auto held = world_->lock();
    world_->part<KeysState>(held).followers.push_back(std::move(follower));
}

}  // namespace brevanto
