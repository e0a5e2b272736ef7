/*
 * Builds the platform's start-line text and the smallest usable bundle, with services left null.
 */
#include "platform/PlatformBundle.h"

#include "platform/NotificationCenter.h"

namespace brevanto {

std::string PlatformBundle::description() const {
    if (forms.empty()) return name;
    std::string text = name + " (";
    for (std::size_t i = 0; i < forms.size(); ++i) text += (i ? "; " : "") + forms[i];
    return text + ")";
}

std::shared_ptr<PlatformBundle> minimalPlatform(Runtime runtime) {
    auto bundle = std::make_shared<PlatformBundle>();
    // Must come before the move below, which would leave `runtime` without its main loop.
    bundle->notifications = NotificationCenter::create(runtime.mainLoop);
    bundle->runtime = std::move(runtime);
    return bundle;
}

}  // namespace brevanto
