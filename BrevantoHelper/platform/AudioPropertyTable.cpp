/*
 * Answers property reads for a sound system from a map held in memory, and keeps the listener
 * blocks to be told of changes. Reads and writes first go through the const find(), which turns a
 * missing entry into a status; after that, the type held in the value variant decides the size,
 * the copy or the refusal. A write is only decoded here, and storing the result is left to the
 * caller. For listeners, collect() or collectObject() gathers the due blocks and run() posts them
 * as a separate step, so a caller can release its own lock in between.
 */
#include "platform/AudioPropertyTable.h"

#include <algorithm>
#include <cstring>

namespace brevanto {

using namespace audiohal;

bool AudioPropertyTable::has(AudioObjectID object, const AudioPropertyAddress& a) const {
    OSStatus status = noErr;
    return find(object, a, status) != nullptr;
}

const AudioProperty* AudioPropertyTable::find(AudioObjectID object, const AudioPropertyAddress& a,
                                              OSStatus& status) const {
    auto found = objects.find(object);
    if (found == objects.end()) {
        status = badObject;
        return nullptr;
    }
    auto property = found->second.find(a);
    if (property == found->second.end()) {
        status = unknownProperty;
        return nullptr;
    }
    status = noErr;
    // Points into the map's own node, so it stays valid while other entries come and go, but not
    // once this property or its object is erased.
    return &property->second;
}

AudioProperty* AudioPropertyTable::find(AudioObjectID object, const AudioPropertyAddress& a, OSStatus& status) {
    // std::as_const picks the const overload; without it this function would call itself forever.
    return const_cast<AudioProperty*>(std::as_const(*this).find(object, a, status));
}

OSStatus AudioPropertyTable::isSettable(AudioObjectID object, const AudioPropertyAddress& a, bool& settable) const {
    OSStatus status = noErr;
    // On failure `settable` keeps whatever the caller put in it, so the status must be checked
    // first.
    if (const auto* property = find(object, a, status)) settable = property->settable;
    return status;
}

OSStatus AudioPropertyTable::dataSize(AudioObjectID object, const AudioPropertyAddress& a,
                                      std::uint32_t& size) const {
    OSStatus status = noErr;
    const auto* property = find(object, a, status);
    if (!property) return status;
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&property->value)) {
        size = std::uint32_t(list->size() * sizeof(std::uint32_t));
    } else if (std::holds_alternative<std::optional<std::string>>(property->value)) {
        // A text counts as one pointer, whatever its length and even when it is null; data()
        // refuses it, and text() hands it out.
        size = sizeof(void*);
    } else if (std::holds_alternative<double>(property->value)) {
        size = sizeof(double);
    } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&property->value)) {
        size = std::uint32_t(bytes->size());
    } else {
        // Only the 32-bit number and the float are left here, both 4 bytes wide.
        size = 4;
    }
    return noErr;
}

OSStatus AudioPropertyTable::data(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size,
                                  void* out) const {
    OSStatus status = noErr;
    const auto* property = find(object, a, status);
    if (!property) return status;
    const auto& value = property->value;
    if (std::holds_alternative<std::optional<std::string>>(value)) return badPropertySize;
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&value)) {
        // A short buffer is no error for a list: it is filled with as many whole ids as fit. With
        // size 10 and three ids stored, count is 2 and size comes back as 8.
        const std::size_t count = std::min<std::size_t>(size / sizeof(std::uint32_t), list->size());
        if (count > 0) std::memcpy(out, list->data(), count * sizeof(std::uint32_t));
        size = std::uint32_t(count * sizeof(std::uint32_t));
        return noErr;
    }
    if (const auto* number = std::get_if<double>(&value)) {
        // Unlike a list, a number is never cut short; a larger buffer is accepted and `size`
        // lowered to the bytes written.
        if (size < sizeof(double) || out == nullptr) return badPropertySize;
        std::memcpy(out, number, sizeof(double));
        size = sizeof(double);
        return noErr;
    }
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
        // A structure is read whole or not at all.
        if (size < bytes->size() || out == nullptr) return badPropertySize;
        if (!bytes->empty()) std::memcpy(out, bytes->data(), bytes->size());
        size = std::uint32_t(bytes->size());
        return noErr;
    }
    if (size < 4 || out == nullptr) return badPropertySize;
    // The variant holds one alternative, so just one of these two copies runs. memcpy asks no
    // alignment of `out`.
    if (const auto* number = std::get_if<std::uint32_t>(&value)) std::memcpy(out, number, 4);
    if (const auto* number = std::get_if<float>(&value)) std::memcpy(out, number, 4);
    size = 4;
    return noErr;
}

OSStatus AudioPropertyTable::text(AudioObjectID object, const AudioPropertyAddress& a,
                                  std::optional<std::string>& out) const {
    OSStatus status = noErr;
    const auto* property = find(object, a, status);
    if (!property) return status;
    const auto* value = std::get_if<std::optional<std::string>>(&property->value);
    if (!value) return badPropertySize;
    // A null text is a success that leaves `out` empty; badPropertySize means the property is no
    // text at all.
    out = *value;
    return noErr;
}

OSStatus AudioPropertyTable::decodeWrite(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t size,
                                         const void* data, AudioPropertyValue& value) const {
    OSStatus status = noErr;
    const auto* property = find(object, a, status);
    if (!property) return status;
    // Checked before the size, so a read-only property answers illegalOperation even to a
    // malformed write.
    if (!property->settable) return illegalOperation;
    if (size != 4 || data == nullptr) return badPropertySize;
    // The stored type decides how the 4 bytes are read, so the decoded value has the same type as
    // the one it is to replace.
    if (std::holds_alternative<float>(property->value)) {
        float number = 0;
        std::memcpy(&number, data, 4);
        value = number;
        return noErr;
    }
    if (std::holds_alternative<std::uint32_t>(property->value)) {
        std::uint32_t number = 0;
        std::memcpy(&number, data, 4);
        value = number;
        return noErr;
    }
    // Lists, texts, doubles and structures end here: they cannot be written even when marked
    // settable.
    return illegalOperation;
}

void AudioListenerList::add(AudioObjectID object, const AudioPropertyAddress& a, ExecutorPtr queue,
                            AudioListenerBlock block) {
    // Duplicates are kept: a block added twice is collected twice and takes two remove() calls to
    // go.
    entries_.push_back({object, a, std::move(queue), std::move(block)});
}

OSStatus AudioListenerList::remove(AudioObjectID object, const AudioPropertyAddress& a, const ExecutorPtr& queue,
                                   const AudioListenerBlock& block) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.object == object && e.address == a && e.queue == queue && e.block == block;
    });
    if (found == entries_.end()) return unknownProperty;
    entries_.erase(found);
    return noErr;
}

void AudioListenerList::removeObject(AudioObjectID object) {
    std::erase_if(entries_, [object](const Entry& e) { return e.object == object; });
}

void AudioListenerList::collect(AudioObjectID object, const AudioPropertyAddress& a, Due& due) const {
    for (const auto& e : entries_) {
        // Appends without clearing, so one `due` can gather several properties. It holds its own
        // copies, so a block removed after this point still runs.
        if (e.object == object && e.address == a) due.emplace_back(e.queue, e.block);
    }
}

void AudioListenerList::collectObject(AudioObjectID object, Due& due) const {
    for (const auto& e : entries_) {
        if (e.object == object) due.emplace_back(e.queue, e.block);
    }
}

std::size_t AudioListenerList::count(AudioObjectID object, const AudioPropertyAddress& a) const {
    return std::size_t(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.object == object && e.address == a; }));
}

void AudioListenerList::run(const Due& due) {
    for (const auto& [queue, block] : due) {
        // The posted work keeps its own copy of the block, so `due` may be gone by the time the
        // queue gets to it.
        queue->post([block = block] { (*block)(); });
    }
}

}  // namespace brevanto
