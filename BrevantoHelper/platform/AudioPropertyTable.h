#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/AudioHal.h"

namespace brevanto {

// One property's value: a 32-bit number, a float, a list of ids, a text (none: a null text),
// a 64-bit float, or a structure's bytes.
using AudioPropertyValue = std::variant<std::uint32_t, float, std::vector<std::uint32_t>, std::optional<std::string>,
                                        double, std::vector<std::uint8_t>>;

struct AudioProperty {
    AudioPropertyValue value;
    bool settable = false;
};

// The objects of a sound system and their properties, answering the object API's reads with
// its status codes. Both forms of the sound system keep their picture in one; it has no lock
// of its own.
struct AudioPropertyTable {
    std::map<AudioObjectID, std::map<AudioPropertyAddress, AudioProperty>> objects;

    bool has(AudioObjectID object, const AudioPropertyAddress& address) const;
    // The property, or none with `status` saying why (badObject, unknownProperty).
    const AudioProperty* find(AudioObjectID object, const AudioPropertyAddress& address, OSStatus& status) const;
    AudioProperty* find(AudioObjectID object, const AudioPropertyAddress& address, OSStatus& status);

    OSStatus isSettable(AudioObjectID object, const AudioPropertyAddress& address, bool& settable) const;
    OSStatus dataSize(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size) const;
    OSStatus data(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size, void* out) const;
    OSStatus text(AudioObjectID object, const AudioPropertyAddress& address, std::optional<std::string>& out) const;
    // The value a write of `size` bytes at `data` stands for, checked against the property.
    OSStatus decodeWrite(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t size,
                         const void* data, AudioPropertyValue& value) const;
};

// The listener blocks of a sound system, identified by (object, address, queue, block).
class AudioListenerList {
public:
    using Due = std::vector<std::pair<ExecutorPtr, AudioListenerBlock>>;

    void add(AudioObjectID object, const AudioPropertyAddress& address, ExecutorPtr queue, AudioListenerBlock block);
    // unknownProperty when no such registration exists.
    OSStatus remove(AudioObjectID object, const AudioPropertyAddress& address, const ExecutorPtr& queue,
                    const AudioListenerBlock& block);
    void removeObject(AudioObjectID object);
    // Adds the blocks registered for the property, or for any property of the object.
    void collect(AudioObjectID object, const AudioPropertyAddress& address, Due& due) const;
    void collectObject(AudioObjectID object, Due& due) const;
    std::size_t count(AudioObjectID object, const AudioPropertyAddress& address) const;
    // Posts each block to its queue; never with a lock held that a block may take.
    static void run(const Due& due);

private:
    struct Entry {
        AudioObjectID object = 0;
        AudioPropertyAddress address;
        ExecutorPtr queue;
        AudioListenerBlock block;
    };
    std::vector<Entry> entries_;
};

}  // namespace brevanto
