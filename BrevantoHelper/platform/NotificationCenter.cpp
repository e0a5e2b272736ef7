#include "platform/NotificationCenter.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace brevanto {

std::shared_ptr<NotificationCenter> NotificationCenter::create(MainLoopPtr mainLoop) {
    return std::make_shared<NotificationCenter>(std::move(mainLoop));
}

NotificationCenter::NotificationCenter(MainLoopPtr mainLoop)
    : mainLoop_(std::move(mainLoop)), registry_(std::make_shared<Registry>()) {}

std::vector<std::weak_ptr<ImmediateNote>> NotificationCenter::Registry::notesFor(const std::string& name) {
    std::lock_guard guard(lock);
    std::erase_if(entries, [](const Registration& r) { return r.note.expired(); });
    std::vector<std::weak_ptr<ImmediateNote>> notes;
    for (const Registration& r : entries) {
        if (r.name == name) notes.push_back(r.note);
    }
    return notes;
}

void NotificationCenter::addObserver(std::weak_ptr<ImmediateNote> note, std::string name) {
    std::lock_guard guard(registry_->lock);
    std::erase_if(registry_->entries, [](const Registration& r) { return r.note.expired(); });
    registry_->entries.push_back(Registration{std::move(note), std::move(name)});
}

void NotificationCenter::post(std::string name) { post(Notification(std::move(name))); }

void NotificationCenter::post(std::string name, const nlohmann::json& userInfo) {
    post(Notification(std::move(name), userInfo));
}

void NotificationCenter::post(Notification notification) {
    // A center that is gone delivers nothing more.
    std::weak_ptr<Registry> weakRegistry = registry_;
    mainLoop_->post([weakRegistry, notification = std::move(notification)] {
        auto registry = weakRegistry.lock();
        if (!registry) return;
        // Fired outside the lock, so a handler may register or post in turn.
        // Each note is taken just before its turn: one released by an earlier handler gets nothing.
        for (const auto& weakNote : registry->notesFor(notification.name)) {
            if (auto note = weakNote.lock()) note->fire(notification);
        }
    });
}

}  // namespace brevanto
