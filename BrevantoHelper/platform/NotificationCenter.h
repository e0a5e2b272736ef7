#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/ImmediateNote.h"
#include "runtime/Executor.h"

namespace brevanto {

// The in-process stand-in for the system-wide notification center through which other
// applications (the players, the screen saver, the theme) announce changes. Posting is allowed
// from any thread; each post is delivered through the main loop at once, to every note
// registered for its name that still exists when the delivery runs.
class NotificationCenter {
public:
    static std::shared_ptr<NotificationCenter> create(MainLoopPtr mainLoop);
    explicit NotificationCenter(MainLoopPtr mainLoop);
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Held weakly: a released note simply receives nothing more.
    void addObserver(std::weak_ptr<ImmediateNote> note, std::string name);

    void post(std::string name);
    // `userInfo` should be a JSON object; anything else is delivered as an empty one.
    void post(std::string name, const nlohmann::json& userInfo);
    void post(Notification notification);

private:
    struct Registration {
        std::weak_ptr<ImmediateNote> note;
        std::string name;
    };
    struct Registry {
        std::mutex lock;
        std::vector<Registration> entries;
        // The notes registered for `name`, dropping the released ones on the way.
        std::vector<std::weak_ptr<ImmediateNote>> notesFor(const std::string& name);
    };

    MainLoopPtr mainLoop_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace brevanto
