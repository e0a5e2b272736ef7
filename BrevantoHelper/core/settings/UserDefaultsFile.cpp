#include "core/settings/UserDefaultsFile.h"
#include "core/settings/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/settings/Paths.h"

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
        if (attempt > 0) target += "." + std::to_string(attempt);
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

}  // namespace

struct UserDefaultsFile::Impl {
    mutable std::mutex lock;
    json values = json::object();
    bool writable = true;
    std::optional<fs::path> movedAside;

    void load(const fs::path& file) {
        std::string text;
        switch (readWholeFile(file, text)) {
            case ReadOutcome::missing: return;
            case ReadOutcome::failed:
                // Unreadable is not corrupt: it may be fine again later, so leave it alone.
                writable = false;
                return;
            case ReadOutcome::read: break;
        }
        json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            values = std::move(parsed);
            return;
        }
        movedAside = moveAside(file);
        if (!movedAside) writable = false;
    }

    bool write(const fs::path& file) const {
        if (!writable) return false;
        const fs::path folder = file.parent_path();
        Paths::makeFolder(folder);
        const std::string text = values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

        std::string name = file.string() + ".tmp-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        if (ok) ok = ::rename(name.c_str(), file.c_str()) == 0;
        if (!ok) {
            ::unlink(name.c_str());
            return false;
        }
        // Makes the rename itself durable.
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
};

UserDefaultsFile::UserDefaultsFile(fs::path file) : file_(std::move(file)), impl_(std::make_unique<Impl>()) {
    impl_->load(file_);
}

UserDefaultsFile::~UserDefaultsFile() = default;

std::optional<UserDefaults::Value> UserDefaultsFile::value(std::string_view key) const {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end()) return std::nullopt;
    return toValue(*it);
}

bool UserDefaultsFile::setValue(std::string_view key, Value value) {
    std::lock_guard guard(impl_->lock);
    impl_->values[std::string(key)] = toJson(value);
    return impl_->write(file_);
}

bool UserDefaultsFile::remove(std::string_view key) {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->values.find(key);
    if (it != impl_->values.end()) impl_->values.erase(it);
    return impl_->write(file_);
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
