#include "core/app/TermSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

// The write end of the pipe per signal; -1 when none is installed. Read in signal context.
std::atomic<int> writeEnds[NSIG];

void initialiseWriteEnds() {
    static const bool done = [] {
        for (auto& fd : writeEnds) fd.store(-1);
        return true;
    }();
    (void)done;
}

extern "C" void onSignal(int number) {
    const int saved = errno;
    if (number > 0 && number < NSIG) {
        const int fd = writeEnds[number].load(std::memory_order_relaxed);
        if (fd >= 0) {
            const char byte = 1;
            // A full pipe already holds a wake-up; losing this byte loses nothing.
            [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
        }
    }
    errno = saved;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

struct TermSignal::Saved {
    struct sigaction action {};
};

TermSignal::TermSignal(int signal, int readFd, int writeFd)
    : signal_(signal), readFd_(readFd), writeFd_(writeFd), saved_(std::make_unique<Saved>()) {}

std::shared_ptr<TermSignal> TermSignal::install(int signal, MainLoopPtr loop, Job handler) {
    initialiseWriteEnds();
    if (signal <= 0 || signal >= NSIG) {
        errno = EINVAL;
        fail("signal number");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    // Only the write end is non-blocking: the handler must never wait, the reader must.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error;
        fail("fcntl");
    }

    std::shared_ptr<TermSignal> source(new TermSignal(signal, fds[0], fds[1]));
    source->reader_ = std::thread([readFd = fds[0], loop = std::move(loop), handler = std::move(handler)] {
        setCurrentThreadName("brevanto.signal");
        char buffer[16];
        for (;;) {
            const ssize_t n = ::read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) loop->post(handler);
            } else if (n == 0 || errno != EINTR) {
                return;  // the write end was closed: the source is gone
            }
        }
    });

    writeEnds[signal].store(fds[1]);
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, &source->saved_->action) != 0) {
        writeEnds[signal].store(-1);
        fail("sigaction");  // the destructor closes the pipe and joins the reader
    }
    return source;
}

TermSignal::~TermSignal() {
    if (writeEnds[signal_].load() == writeFd_) {
        ::sigaction(signal_, &saved_->action, nullptr);
        writeEnds[signal_].store(-1);
    }
    ::close(writeFd_);  // the reader reads the end of the pipe and returns
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();
        } else {
            reader_.join();
        }
    }
    ::close(readFd_);
}

}  // namespace brevanto
