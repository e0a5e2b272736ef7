#pragma once

#include <memory>

#include "core/model/ControllerFactory.h"
#include "core/settings/UserDefaults.h"
#include "platform/PlatformBundle.h"

namespace brevanto {

// The controllers that need no platform service: the build's own version, this machine's
// model name and its status sampler; the stand-ins elsewhere.
ControllerFactory machineControllers();

// The controllers of the running helper over `platform`: each real controller where its
// subsystem has one, the "not available" stand-in elsewhere. Every factory entry captures the
// bundle, so all controllers act on one desktop. `defaults` are the helper's own settings, for
// the controllers that keep something there (in memory when none is given).
ControllerFactory wireControllers(const PlatformPtr& platform, std::shared_ptr<UserDefaults> defaults = nullptr);

}  // namespace brevanto
