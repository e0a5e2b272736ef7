// A phone's model as the helper wires it on a desktop whose only window service is a real
// window list (X11 or a compositor's): the list answers for the apps and window elements as
// well, as the platform sets it up.
#pragma once

#include <memory>
#include <optional>

#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "platform/WindowList.h"
#include "platform/linux/LinuxPlatform.h"

namespace brevanto::testing {

class WindowListModel {
public:
    template <class Form>
    void start(const std::shared_ptr<Form>& windows) {
        auto desktop = basicPlatform(Runtime::manual(fakes.loop));
        desktop->windows = windows;
        desktop->windowApps = windows;
        desktop->windowElements = windows;
        HelperEnvironment environment = fakes.environment();
        environment.platform = desktop;
        environment.controllers.windowControl = wireControllers(desktop).windowControl;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->runUntilIdle();
    }
    void stop() {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request); }

    // The window of that process in a windowsGet answer.
    std::optional<WindowInfo> listed(std::int32_t pid) {
        const Message reply = send(msg::windowsGet{});
        if (const auto* list = reply.get<msg::windows>()) {
            for (const auto& w : list->value.windows) {
                if (w.ref.pid == pid) return w;
            }
        }
        return std::nullopt;
    }

    Fakes fakes;
    std::shared_ptr<HelperModel> model;
};

}  // namespace brevanto::testing
