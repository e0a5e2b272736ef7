// Running out of file descriptors is temporary: both listeners wait while no descriptor is
// free, say so once, and accept again when descriptors come back, while a phone already
// connected keeps being served. The shortage is made by lowering this process's own limit
// to the descriptors it holds; the peers' sockets are made before, so connecting them needs
// no new descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "HostileFixture.h"

namespace {

// UndefinedBehaviorSanitizer checks the type behind a virtual call by probing memory through a
// pipe; while no descriptor is free that probe fails, and it reports a bad object where there
// is none. While this test holds every descriptor it skips that one check: the linker sends the
// sanitizer's calls to the wrappers below (whether its runtime is linked statically or
// dynamically); otherwise the check runs as always.
std::atomic<bool> shortageNow{false};

}  // namespace

#if defined(BREVANTO_WRAPS_TYPE_CHECK)
extern "C" {
void __real___ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer, std::uintptr_t hash);
void __real___ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer, std::uintptr_t hash);

void __wrap___ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer, std::uintptr_t hash) {
    if (!shortageNow.load()) __real___ubsan_handle_dynamic_type_cache_miss(data, pointer, hash);
}
void __wrap___ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer, std::uintptr_t hash) {
    if (!shortageNow.load()) __real___ubsan_handle_dynamic_type_cache_miss_abort(data, pointer, hash);
}
}
#endif

namespace brevanto::test {
namespace {

// While it exists, no new descriptor can be made in this process.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int highest = highestOpen();
        // Fill every free number below the highest open one, then allow nothing above it.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            if (fd > highest) {
                ::close(fd);
                break;
            }
            fillers_.push_back(fd);
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        shortageNow = true;
        EXPECT_LT(::fcntl(0, F_DUPFD_CLOEXEC, 0), 0) << "a descriptor was still free";
    }
    ~DescriptorShortage() { end(); }

    void end() {
        if (ended_) return;
        ended_ = true;
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        shortageNow = false;
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
    }

private:
    static int highestOpen() {
        int highest = 2;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
            }
            ::closedir(dir);
        }
        return highest;
    }

    rlimit saved_{};
    std::vector<int> fillers_;
    bool ended_ = false;
};

TEST_F(HostilePeerTest, ListenersWaitOutADescriptorShortageAndAcceptAgainAfterIt) {
    startServer();
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    ASSERT_TRUE(pingAnswered(phone));
    const std::uint16_t controlPort = *server->controlPort();
    const std::uint16_t pairingPort = *server->pairingPort();

    constexpr int kPeers = 3;
    RawPeers control, pairing;
    for (int i = 0; i < kPeers; ++i) {
        control.push_back(std::make_unique<RawPeer>());
        pairing.push_back(std::make_unique<RawPeer>());
    }
    {
        DescriptorShortage shortage;
        for (auto& peer : control) peer->connect(controlPort);
        for (auto& peer : pairing) peer->connect(pairingPort);
        ASSERT_TRUE(pumpUntil([&] {
            return log.hasPrefix("[server] control listener waiting: ") &&
                   log.hasPrefix("[server] pairing listener waiting: ");
        })) << log.dump();
        EXPECT_FALSE(log.hasPrefix("[server] control listener failed")) << log.dump();
        EXPECT_FALSE(log.hasPrefix("[server] pairing listener failed")) << log.dump();
        // The phone already connected needs no new descriptor and is still served.
        EXPECT_TRUE(pingAnswered(phone));
    }

    // Descriptors are back: the peers that waited are accepted, and so are new ones.
    ASSERT_TRUE(pumpUntil([&] {
        return log.countPrefix("[control] incoming from") == 1 + kPeers &&
               log.countPrefix("[pairing] incoming from") + log.countPrefix("[pairing] refused from") == kPeers;
    })) << log.dump();
    EXPECT_EQ(log.count("[server] control listener ready on port " + std::to_string(controlPort)), 2u) << log.dump();
    EXPECT_EQ(log.count("[server] pairing listener ready on port " + std::to_string(pairingPort)), 2u) << log.dump();
    EXPECT_EQ(log.countPrefix("[server] control listener waiting: "), 1u);

    auto& second = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return second.ready(); })) << log.dump();
    EXPECT_TRUE(pingAnswered(second));
    EXPECT_TRUE(pingAnswered(phone));
}

}  // namespace
}  // namespace brevanto::test
