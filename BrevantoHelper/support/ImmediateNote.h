#pragma once

#include <functional>
#include <memory>

#include "support/Notification.h"

namespace brevanto {

// The target a NotificationCenter delivers to: it runs its handler on the main loop at once,
// whatever else the helper is doing. The center holds it weakly, so the owner keeps it (in an
// array field) for as long as it wants notifications; the handler holds the owner weakly.
class ImmediateNote {
public:
    using Handler = std::function<void(const Notification&)>;

    // The only way to make one; throws std::invalid_argument for an empty handler.
    static std::shared_ptr<ImmediateNote> create(Handler handler);

    ImmediateNote(const ImmediateNote&) = delete;
    ImmediateNote& operator=(const ImmediateNote&) = delete;

    // Calls the handler synchronously. Only from a main-loop job: anywhere else is a
    // programming error, and the process stops with a message rather than race the model.
    void fire(const Notification& notification) const;

private:
    explicit ImmediateNote(Handler handler);
    Handler handler_;
};

}  // namespace brevanto
