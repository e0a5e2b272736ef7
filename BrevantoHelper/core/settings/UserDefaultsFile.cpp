#include "core/settings/UserDefaultsFile.h"
#include "support/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/log/Log.h"
#include "support/Paths.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;



// Renames without ever replacing what is at `to`.
bool renameNoReplace(const fs::path& from, const fs::path& to, bool& taken) {
    taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        taken = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: link() refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        taken = errno == EEXIST;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

std::optional<fs::path> moveAside(const fs::path& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path target = file;
        target += ".corrupt";
        if (attempt > 0) {
            target += ".";
            target += std::to_string(attempt);
        }
        bool taken = false;
        if (renameNoReplace(file, target, taken)) return target;
        if (!taken) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<UserDefaults::Value> toValue(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return UserDefaults::Value(j.get<bool>());
        case json::value_t::number_integer: return UserDefaults::Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return UserDefaults::Value(static_cast<std::int64_t>(u));
            }
            return UserDefaults::Value(static_cast<double>(u));
        }
        case json::value_t::number_float: return UserDefaults::Value(j.get<double>());
        case json::value_t::string: return UserDefaults::Value(j.get<std::string>());
        default: return std::nullopt;
    }
}

json toJson(const UserDefaults::Value& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

// Settings are flat; other writers' values may nest a little. Anything deeper is no settings
// file: reading it whole would cost a small reader its stack, and writing it back indented
// grows it quadratically.
constexpr int kMaximumNesting = 32;

bool nestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Temporary files of a write that a killed helper never finished ("defaults.json.tmp-XXXXXX").
void removeStaleTemporaries(const fs::path& file) {
    const std::string prefix = file.filename().string() + ".tmp-";
    std::error_code error;
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            it->is_regular_file(error)) {
            ::unlink(it->path().c_str());
        }
    }
}

std::string errnoText(int code) {
    char buffer[256] = {};
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

struct UserDefaultsFile::Impl {
    fs::path file;
    ExecutorPtr writer;
    LogLine log;

    mutable std::mutex lock;
    std::condition_variable settled;
    json values = json::object();
    bool writable = true;
    bool lostEarlier = false;
    std::optional<fs::path> movedAside;
    std::uint64_t changes = 0;  // every change counts one
    std::uint64_t handled = 0;  // the changes a finished write covered, written or not
    bool scheduled = false;
    std::string lastFailure;    // logged already; the next failure for the same reason is not

    void load() {
        std::string text;
        switch (readWholeFile(file, text)) {
            case ReadOutcome::missing: return;
            case ReadOutcome::failed: {
                // Unreadable is not corrupt: it may be fine again later, so leave it alone.
                const int error = errno;
                writable = false;
                lostEarlier = true;
                log("[settings] " + file.string() + " cannot be read (" + errnoText(error) +
                    "); settings changed this run are not kept");
                return;
            }
            case ReadOutcome::read: break;
        }
        // The JSON reader stops at a NUL byte as if the text ended there; whatever follows would be
        // lost at the next write, so such a file is set aside whole like any other damaged one.
        const bool damaged = text.find('\0') != std::string::npos || nestedDeeperThan(text, kMaximumNesting);
        json parsed = damaged ? json(json::value_t::discarded)
                          : json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            values = std::move(parsed);
            return;
        }
        lostEarlier = true;
        movedAside = moveAside(file);
        if (movedAside) {
            log("[settings] " + file.string() + " is not a settings file; kept as " + movedAside->string() +
                ", starting with fresh settings");
        } else {
            writable = false;
            log("[settings] " + file.string() + " is not a settings file and cannot be moved aside (" +
                errnoText(errno) + "); settings changed this run are not kept");
        }
    }

    // Writes `text` as the whole file; the reason when it could not.
    std::optional<std::string> write(const std::string& text) const {
        Paths::makeFolder(file.parent_path());
        if (const int error = replaceFileAtomically(file, text, 0600)) return errnoText(error);
        return std::nullopt;
    }

    std::string text() const { return values.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

    // Under `lock`: notes the outcome of the write that covered changes up to `upTo`; returns
    // the line to log, if any.
    std::optional<std::string> settle(std::uint64_t upTo, const std::optional<std::string>& failure) {
        handled = std::max(handled, upTo);
        settled.notify_all();
        if (!failure) {
            lastFailure.clear();
            return std::nullopt;
        }
        if (*failure == lastFailure) return std::nullopt;
        lastFailure = *failure;
        return "[settings] could not save " + file.string() + ": " + *failure +
               "; the settings stay as they are until the helper quits";
    }

    // Under `lock`, after a change.
    bool changed(const std::shared_ptr<Impl>& self, std::unique_lock<std::mutex>& guard) {
        if (!writable) return false;
        ++changes;
        if (!writer) {
            const auto failure = write(text());
            auto line = settle(changes, failure);
            guard.unlock();
            if (line) log(*line);
            return !failure;
        }
        if (!scheduled) {
            scheduled = true;
            // One write takes every change made until it starts, so the file always ends
            // with the latest values, in the order they were made.
            writer->post([self] {
                std::unique_lock guard(self->lock);
                self->scheduled = false;
                const std::string snapshot = self->text();
                const std::uint64_t upTo = self->changes;
                guard.unlock();
                const auto failure = self->write(snapshot);
                guard.lock();
                auto line = self->settle(upTo, failure);
                guard.unlock();
                if (line) self->log(*line);
            });
        }
        return true;
    }
};

UserDefaultsFile::UserDefaultsFile(fs::path file, ExecutorPtr writer, LogLine log)
    : file_(std::move(file)), impl_(std::make_shared<Impl>()) {
    impl_->file = file_;
    impl_->writer = std::move(writer);
    impl_->log = log ? std::move(log) : LogLine([](const std::string& line) { brevanto::log(line); });
    // One helper runs at a time, so no write is under way now: what is left was killed.
    removeStaleTemporaries(file_);
    impl_->load();
}

UserDefaultsFile::~UserDefaultsFile() = default;

std::optional<UserDefaults::Value> UserDefaultsFile::value(std::string_view key) const {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end()) return std::nullopt;
    return toValue(*it);
}

bool UserDefaultsFile::setValue(std::string_view key, Value value) {
    std::unique_lock guard(impl_->lock);
    impl_->values[std::string(key)] = toJson(value);
    return impl_->changed(impl_, guard);
}

bool UserDefaultsFile::remove(std::string_view key) {
    std::unique_lock guard(impl_->lock);
    auto it = impl_->values.find(key);
    if (it != impl_->values.end()) impl_->values.erase(it);
    return impl_->changed(impl_, guard);
}

bool UserDefaultsFile::flush(Duration timeout) {
    std::unique_lock guard(impl_->lock);
    return impl_->settled.wait_for(guard, timeout, [&] { return impl_->handled >= impl_->changes; });
}

bool UserDefaultsFile::lostEarlierValues() const {
    std::lock_guard guard(impl_->lock);
    return impl_->lostEarlier;
}

bool UserDefaultsFile::writable() const {
    std::lock_guard guard(impl_->lock);
    return impl_->writable;
}

std::optional<fs::path> UserDefaultsFile::movedAside() const {
    std::lock_guard guard(impl_->lock);
    return impl_->movedAside;
}

}  // namespace brevanto
