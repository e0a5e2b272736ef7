#pragma once

#include "core/model/ControllerFactory.h"
#include "platform/PlatformBundle.h"

namespace brevanto {

// The controllers of the running helper over `platform`: each real controller where its
// subsystem has one, the "not available" stand-in elsewhere. Every factory entry captures the
// bundle, so all controllers act on one desktop.
ControllerFactory wireControllers(const PlatformPtr& platform);

}  // namespace brevanto
