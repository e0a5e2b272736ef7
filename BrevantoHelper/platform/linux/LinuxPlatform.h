#pragma once

#include <memory>

#include "platform/PlatformBundle.h"
#include "platform/linux/PortalKeyEvents.h"

namespace brevanto {

// Only what every machine has: the runtime, an in-process notification centre and the real
// launcher; untrusted, with no applications and no events.
std::shared_ptr<PlatformBundle> basicPlatform(Runtime runtime);

// The real forms this machine offers, each where its service answers now; the members whose
// service is missing stay null (their controllers then fail with "... not available").
// `consent` keeps the desktop portal's grant between runs (Wayland); none keeps it in memory.
std::shared_ptr<PlatformBundle> linuxPlatform(Runtime runtime, PortalConsentStore consent = {});

}  // namespace brevanto
