/*
 * Shows files and folders on the desktop by queueing jobs on a background pool, so callers do not
 * wait and get no result. Revealing a file turns its path into a URI and tries the file manager
 * over D-Bus, and only on failure spawns xdg-open on the parent folder. Opening a folder goes
 * straight to xdg-open.
 */
#include "platform/linux/DesktopWorkspace.h"

#include <systemd/sd-bus.h>

#include <cstdint>

#include "runtime/BackgroundPool.h"

namespace brevanto {

namespace {

// Ten seconds, in the microseconds sd_bus_call() takes.
constexpr std::uint64_t kBusTimeoutMicros = 10'000'000;

}  // namespace

DesktopWorkspace::DesktopWorkspace(std::shared_ptr<BackgroundPool> pool, ShowItems showItems, Spawner spawner)
    : pool_(pool ? std::move(pool) : std::make_shared<ThreadPool>(1, "brevanto.wspace")),
      showItems_(showItems ? std::move(showItems) : ShowItems(&DesktopWorkspace::showItemsOverSessionBus)),
      spawner_(spawner ? std::move(spawner) : Spawner(&spawnDetached)) {}

void DesktopWorkspace::revealFile(const std::filesystem::path& file) {
    // Captures copies rather than this, so a queued job does not depend on the workspace's
    // members.
    pool_->submit([file, showItems = showItems_, spawner = spawner_] {
        if (showItems(fileURI(file))) return;
        (void)spawner({"xdg-open", file.parent_path().string()});
    });
}

void DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
    pool_->submit([folder, spawner = spawner_] { (void)spawner({"xdg-open", folder.string()}); });
}

std::string DesktopWorkspace::fileURI(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The bytes must be unsigned: a negative char would make c >> 4 index outside the table. A
    // space (0x20) becomes "%20", and a UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : path.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri;
}

bool DesktopWorkspace::showItemsOverSessionBus(const std::string& uri) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                "ShowItems");
    // The signature is an array of strings, then a string: 1 is the array's length, uri its single
    // element, and the last argument the separate string.
    if (result >= 0) result = sd_bus_message_append(call, "ass", 1, uri.c_str(), "");
    if (result >= 0) result = sd_bus_call(bus, call, kBusTimeoutMicros, &error, &reply);

    // Reached on success and failure alike, as the unref calls accept null for whatever was not
    // created.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return result >= 0;
}

}  // namespace brevanto
