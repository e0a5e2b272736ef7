// Shared pieces of the benchmarks: a scratch home, a loop on its own thread, per-thread CPU
// from /proc, percentiles, and blocking forms of the phone client's calls.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "phone/ControlClient.h"
#include "runtime/SerialQueue.h"
#include "wire/Message.h"

namespace brevanto::bench {

using Clock = std::chrono::steady_clock;

// A temporary HOME and XDG folders for the whole process, so nothing the helper's code
// writes (its log, its settings) lands in the user's own. Made before anything reads them.
class ScratchHome {
public:
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevanto-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
        root_ = pattern;
        for (const auto& [variable, folder] : std::vector<std::pair<const char*, const char*>>{
                 {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                 {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}}) {
            std::filesystem::create_directories(root_ / folder);
            setenv(variable, (root_ / folder).c_str(), 1);
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    ~ScratchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// A ThreadLoop running on a thread of its own.
class LoopThread {
public:
    explicit LoopThread(std::string label) : loop(ThreadLoop::create(label)) {
        thread_ = std::thread([l = loop, label] {
            setCurrentThreadName(label);
            l->run();
        });
    }
    ~LoopThread() {
        loop->quit();
        thread_.join();
    }
    template <class Work>
    auto call(Work work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        loop->post([&task] { task(); });
        return result.get();
    }

    std::shared_ptr<ThreadLoop> loop;

private:
    std::thread thread_;
};

// The caller's own loop, run by the thread that waits: a completion posted to it runs on
// that thread inside runUntil(), as an app's code goes on on its own loop when a reply
// comes. (A loop on a thread of its own, with the caller blocked on a future of it, takes
// two thread hops after the reply where such a caller takes one.)
class CallerLoop final : public Executor {
public:
    void post(Job job) override {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    TimerID postAfter(Duration delay, Job job) override { return add(delay, Duration::zero(), std::move(job)); }
    TimerID every(Duration interval, Job job) override { return add(interval, interval, std::move(job)); }
    void cancel(TimerID id) override {
        std::lock_guard guard(lock_);
        std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
    }
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    bool isCurrent() const override { return runner_ == std::this_thread::get_id(); }
    const std::string& label() const override { return label_; }

    // Runs jobs and due timers on this thread until `done` holds; false when `limit` passed first.
    template <class Done>
    bool runUntil(Done done, Duration limit) {
        const auto giveUp = now() + limit;
        runner_ = std::this_thread::get_id();
        std::unique_lock guard(lock_);
        while (!done()) {
            if (!jobs_.empty()) {
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                guard.unlock();
                job();
                guard.lock();
                continue;
            }
            const auto first = std::min_element(timers_.begin(), timers_.end(),
                                                [](const Timer& a, const Timer& b) { return a.due < b.due; });
            if (first != timers_.end() && first->due <= now()) {
                Timer timer = *first;
                if (timer.interval > Duration::zero()) {
                    first->due = now() + timer.interval;
                } else {
                    timers_.erase(first);
                }
                guard.unlock();
                timer.job();
                guard.lock();
                continue;
            }
            if (now() >= giveUp) break;
            const auto until = first != timers_.end() ? std::min(first->due, giveUp) : giveUp;
            wake_.wait_until(guard, until);
        }
        runner_ = std::thread::id();
        return done();
    }

private:
    struct Timer {
        TimerID id;
        TimePoint due;
        Duration interval;
        Job job;
    };
    TimerID add(Duration delay, Duration interval, Job job) {
        TimerID id;
        {
            std::lock_guard guard(lock_);
            id = nextID_++;
            timers_.push_back(Timer{id, now() + delay, interval, std::move(job)});
        }
        wake_.notify_one();
        return id;
    }

    const std::string label_ = "caller";
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<Timer> timers_;
    TimerID nextID_ = 1;
    std::atomic<std::thread::id> runner_{};
};

// CPU time in seconds of one process's threads, by thread name (threads of one name added
// up), from /proc/<pid>/task/*/schedstat (nanoseconds on the CPU), or from the tick counts
// of /proc/<pid>/task/*/stat where schedstat is missing. Threads that ended are not counted.
inline std::map<std::string, double> threadCPU(pid_t pid = 0) {
    const std::filesystem::path tasks =
        std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
    std::map<std::string, double> byName;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::string name;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, name);
        double seconds = -1;
        std::ifstream schedstat(entry.path() / "schedstat");
        unsigned long long runNanos = 0;
        if (schedstat >> runNanos) {
            seconds = static_cast<double>(runNanos) / 1e9;
        } else {
            std::ifstream statFile(entry.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            unsigned long long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14) utime = std::stoull(field);
                if (i == 15) stime = std::stoull(field);
            }
            seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        byName[name] += seconds;
    }
    return byName;
}

inline double sum(const std::map<std::string, double>& byName) {
    double total = 0;
    for (const auto& [name, seconds] : byName) total += seconds;
    return total;
}

// The whole process's CPU seconds (user + system, every thread, also those that ended):
// utime + stime of /proc/<pid>/stat.
inline double processCPU(pid_t pid) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double selfCPU() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Context switches (voluntary and not) of this process, every thread, also those that ended.
inline double selfSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Context switches of another process's live threads, from /proc/<pid>/task/*/status.
inline double threadSwitches(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// VmRSS of /proc/<pid>/status in MiB; -1 when unreadable.
inline double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            double kib = 0;
            fields >> kib;
            return kib / 1024.0;
        }
    }
    return -1;
}

// The p-th percentile (0...100) of `samples`, nearest rank.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100.0 * static_cast<double>(samples.size())) - 1));
    return samples[std::min(rank, samples.size() - 1)];
}

template <class T>
T waitFor(std::future<T>& future, std::chrono::seconds limit, const char* what) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error(std::string("timed out: ") + what);
    return future.get();
}

// A connected phone client, or an exception.
inline std::shared_ptr<ControlClient> connectPhone(const ExecutorPtr& loop, std::uint16_t port,
                                                   const std::string& identity, const SymmetricKey& key,
                                                   const ExecutorPtr& queue = nullptr) {
    DiscoveredEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    auto client = ControlClient::create(loop, endpoint, identity, key, TLSVariant::tls12EcdhePsk, false, queue);
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    client->connect([done](Result<void> result) { done->set_value(std::move(result)); });
    auto result = waitFor(future, std::chrono::seconds(20), "phone connect");
    if (!result) throw std::runtime_error("phone could not connect: " + result.error().description());
    return client;
}

// Sends one request and waits for its reply.
inline Message ask(ControlClient& client, Message message) {
    auto done = std::make_shared<std::promise<Result<ControlClient::Reply>>>();
    auto future = done->get_future();
    client.request(std::move(message), std::chrono::seconds(10),
                   [done](Result<ControlClient::Reply> reply) { done->set_value(std::move(reply)); });
    auto reply = waitFor(future, std::chrono::seconds(20), "reply");
    if (!reply) throw std::runtime_error("request failed: " + reply.error().description());
    return std::move(reply).value().message;
}

}  // namespace brevanto::bench
