/*
 * Serves a Unix stream socket: one thread polls, accepts and cuts the incoming bytes into lines
 * for the main loop, while other threads may write lines back to numbered peers. Opening checks
 * the folder, probes for a running helper, binds, and only then starts the thread. While it runs,
 * that thread alone adds, closes and erases peers; the lock covers the map against senders.
 * Stopping sets a flag, wakes the poll through a pipe and joins before any descriptor is closed.
 * The client's connect makes the same uid check from the other end.
 */
#include "core/app/LocalChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log/Log.h"
#include "support/Paths.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text's address, which need not be inside buffer, so the
    // result is used and not the buffer.
    return strerror_r(code, buffer, sizeof buffer);
}

bool addressFor(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero needs a place too: where sun_path holds 108 bytes, a path of 107 fits
    // and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not the peer. Callers treat a failed lookup like a
    // foreign user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

// The folder must be the user's own and closed to everyone else: a socket in a folder another
// user can write to could be swapped for theirs.
std::optional<std::string> ownFolder(const fs::path& folder) {
    Paths::makeFolder(folder);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder fails the next test instead of
    // being judged by its target.
    if (::lstat(folder.c_str(), &info) != 0) return folder.string() + ": " + errnoText(errno);
    if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
    if (info.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    // The mask covers the group's and others' bits: 0700 gives 0 and passes, 0750 leaves 050 and
    // is refused.
    if ((info.st_mode & 077) != 0) return folder.string() + " is open to other users";
    return std::nullopt;
}

}  // namespace

struct LocalChannel::Impl {
    struct Peer {
        int fd = -1;
        // Bytes received after the last newline, waiting for the rest of their line.
        std::string pending;
    };

    MainLoopPtr loop;
    Handlers handlers;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::mutex lock;  // guards peers' descriptors against send() from other threads
    std::map<Client, Peer> peers;
    // Counts up and is never reset, so a late reply to a closed peer cannot reach a newer one that
    // got the same descriptor number.
    Client next = 1;
    bool stopping = false;

    void run() {
        for (;;) {
            std::vector<pollfd> watched;
            // order[i] is the client behind watched[i + 2]; the first two places belong to the
            // wake pipe and the listener.
            std::vector<Client> order;
            watched.push_back({wake[0], POLLIN, 0});
            watched.push_back({listener, POLLIN, 0});
            {
                // Only the snapshot is taken under the lock. Holding it during the endless poll
                // would block every send.
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
                for (auto& [client, peer] : peers) {
                    watched.push_back({peer.fd, POLLIN, 0});
                    order.push_back(client);
                }
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[0].revents != 0) {
                char drain[64];
                // The pipe does not block, so the loop ends with an error once it is empty. Bytes
                // left in it would make each later poll return at once.
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            // A peer added here is not in this pass's order and is first polled in the next one.
            if (watched[1].revents & POLLIN) accept();
            for (std::size_t i = 0; i < order.size(); ++i) {
                // Hang-ups and errors count as well as data: the read then finds the end and drops
                // the peer.
                if (watched[i + 2].revents != 0) read(order[i]);
            }
        }
    }

    void accept() {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const auto uid = peerUid(fd);
        if (!uid || *uid != ::geteuid()) {
            ::close(fd);
            log("[local] refused a connection from " + (uid ? "uid " + std::to_string(*uid) : std::string("an unknown user")));
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (peers.size() >= kMaxClients) {
            ::close(fd);
            return;
        }
        peers[next++] = Peer{fd, {}};
    }

    void read(Client client) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = peers.find(client);
            if (found == peers.end()) return;
            // The descriptor stays open after the lock is released, because only this thread
            // closes peers while it runs.
            fd = found->second.fd;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            drop(client);
            return;
        }
        std::vector<std::string> lines;
        bool tooLong = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = peers.find(client);
            if (found == peers.end()) return;
            std::string& pending = found->second.pending;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            // One receive may hold several lines or part of one: from {"a":1}, a newline and {"b,
            // the first becomes a line and {"b stays pending.
            while ((end = pending.find('\n')) != std::string::npos) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            // Limits what a peer can pile up without ever sending a newline. Exactly kMaxLine
            // bytes are still accepted.
            tooLong = pending.size() > kMaxLine;
        }
        for (auto& line : lines) {
            // Finished lines have left pending, so they need their own test: a full remainder plus
            // a new buffer can complete a line longer than kMaxLine.
            if (line.size() > kMaxLine) tooLong = true;
        }
        // Checked before anything is posted, so good lines from the same receive are not delivered
        // either.
        if (tooLong) {
            drop(client);
            return;
        }
        for (auto& line : lines) {
            // The job gets its own copy of the handler, as it may run after this Impl is gone.
            auto onLine = handlers.onLine;
            loop->post([onLine, client, line = std::move(line)]() mutable {
                if (onLine) onLine(client, std::move(line));
            });
        }
    }

    void drop(Client client) {
        {
            // Closing and erasing under one lock means a sender finds either an open descriptor or
            // no peer at all.
            std::lock_guard<std::mutex> guard(lock);
            auto found = peers.find(client);
            if (found == peers.end()) return;
            ::close(found->second.fd);
            peers.erase(found);
        }
        auto onClosed = handlers.onClosed;
        loop->post([onClosed, client] {
            if (onClosed) onClosed(client);
        });
    }

    void send(Client client, std::string line) {
        line += '\n';
        bool failed = false;
        {
            // Held for the whole line, so lines from two threads cannot mix. MSG_DONTWAIT keeps
            // that time short: a full socket buffer counts as a failure instead of a wait.
            std::lock_guard<std::mutex> guard(lock);
            auto found = peers.find(client);
            if (found == peers.end()) return;
            std::size_t done = 0;
            while (done < line.size()) {
                const ssize_t n = ::send(found->second.fd, line.data() + done, line.size() - done,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = true;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // The reading thread sees the hang-up and drops the peer.
            if (failed) ::shutdown(found->second.fd, SHUT_RDWR);
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Set before the byte is written, so the woken thread is sure to see it. If the pipe
            // is full, the bytes in it wake the thread just as well.
            stopping = true;
        }
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
        // The thread still uses the descriptors until it returns, so they are closed only after
        // the join.
        if (thread.joinable()) thread.join();
        for (auto& [client, peer] : peers) ::close(peer.fd);
        peers.clear();
        if (listener >= 0) ::close(listener);
        ::close(wake[0]);
        ::close(wake[1]);
    }
};

std::variant<fs::path, std::string> LocalChannel::socketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::string("XDG_RUNTIME_DIR is not set");
    const fs::path folder(runtime);
    if (!folder.is_absolute()) return std::string("XDG_RUNTIME_DIR is not an absolute path");
    return folder / "brevanto" / "helper.sock";
}

LocalChannel::Opened LocalChannel::open(const fs::path& path, MainLoopPtr loop, Handlers handlers) {
    if (auto problem = ownFolder(path.parent_path())) return *problem;
    sockaddr_un address{};
    if (!addressFor(path, address)) return path.string() + ": the path is too long for a socket";

    // A socket that answers belongs to a helper that runs; one that does not was left behind.
    auto running = connect(path);
    if (auto* fd = std::get_if<int>(&running)) {
        ::close(*fd);
        return "another helper answers at " + path.string();
    }
    ::unlink(path.c_str());

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return errnoText(errno);
    // Narrowed right after it is made. No umask here: it is the whole process's, and other
    // threads make files meanwhile; until the chmod, the folder (0700, ours) keeps others out.
    const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    // The order matters: until listen, connecting is refused, so nobody can queue up while the
    // socket still has its wider mode.
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 8) != 0) {
        const int error = bound != 0 ? bindError : errno;
        ::close(listener);
        return path.string() + ": " + errnoText(error);
    }

    auto impl = std::make_unique<Impl>();
    impl->loop = std::move(loop);
    impl->handlers = std::move(handlers);
    // The thread reads these fields without the lock, so all of them are set before it starts.
    impl->listener = listener;
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listener);
        return errnoText(errno);
    }
    // Moving the unique_ptr leaves the Impl at its address, and the destructor joins the thread
    // before freeing it, so the raw pointer stays valid.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::shared_ptr<LocalChannel>(new LocalChannel(std::move(impl)));
}

LocalChannel::LocalChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalChannel::~LocalChannel() { impl_->stop(); }

void LocalChannel::send(Client client, const std::string& line) { impl_->send(client, line); }

std::variant<int, std::string> LocalChannel::connect(const fs::path& path) {
    sockaddr_un address{};
    if (!addressFor(path, address)) return path.string() + ": the path is too long for a socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoText(errno);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        return path.string() + ": " + errnoText(error);
    }
    const auto uid = peerUid(fd);
    if (!uid || *uid != ::geteuid()) {
        ::close(fd);
        return path.string() + ": answered by another user";
    }
    // The caller now owns the descriptor and has to close it.
    return fd;
}

}  // namespace brevanto
