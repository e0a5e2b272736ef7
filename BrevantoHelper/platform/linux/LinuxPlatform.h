#pragma once

#include <memory>

#include "platform/PlatformBundle.h"

namespace brevanto {

// The real forms this machine offers, each where its service answers now; the members whose
// service is missing stay null (their controllers then fail with "... not available").
std::shared_ptr<PlatformBundle> linuxPlatform(Runtime runtime);

}  // namespace brevanto
