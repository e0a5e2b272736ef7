/*
 * Default answers for a sound system without qualified reads or capture. Creating a tap or proc is
 * refused and sets the handle to zero, so the calls that take such a handle answer badObject: none
 * was ever given out.
 */
#include "platform/AudioHal.h"

namespace brevanto {

using namespace audiohal;

OSStatus AudioHal::getQualifiedPropertyData(AudioObjectID, const AudioPropertyAddress&, std::uint32_t, const void*,
                                            std::uint32_t& size, void*) {
    // Zero tells the caller that nothing was written to its buffer.
    size = 0;
    return unknownProperty;
}

OSStatus AudioHal::createProcessTap(const TapDescription&, AudioObjectID& tap) {
    tap = unknownObject;
    return illegalOperation;
}

OSStatus AudioHal::destroyProcessTap(AudioObjectID) { return badObject; }

OSStatus AudioHal::createIOProcID(AudioObjectID, ExecutorPtr, AudioIOBlock, AudioIOProcID& proc) {
    proc = 0;
    return illegalOperation;
}

OSStatus AudioHal::destroyIOProcID(AudioObjectID, AudioIOProcID) { return badObject; }
OSStatus AudioHal::startDevice(AudioObjectID, AudioIOProcID) { return badObject; }
OSStatus AudioHal::stopDevice(AudioObjectID, AudioIOProcID) { return badObject; }

}  // namespace brevanto
