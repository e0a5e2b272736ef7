#pragma once

#include "platform/SystemStatusSource.h"
#include "wire/MacControl.h"

namespace brevanto::mac::MacStatusReader {

// The readings that mean something at one instant: battery, storage, memory and thermal
// state, read afresh on every call. cpu, netIn and netOut are left absent.
MacStatus readStatic(const SystemStatusSource& source);

}  // namespace brevanto::mac::MacStatusReader
