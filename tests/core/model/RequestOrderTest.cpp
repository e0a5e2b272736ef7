// The model behind the real server over loopback: a connection's requests reach the model in
// the order they were sent, and its close after them, however the server's pool would
// order work. The pool here holds what it is given and runs it newest first, as four
// threads may; the model runs on the test's virtual-time loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ModelFakes.h"
#include "core/server/BrevantoServerAdapter.h"
#include "link/MessageChannel.h"
#include "link/NetworkConnection.h"
#include "link/NetworkListener.h"

namespace brevanto::testing {
namespace {

// Holds every job until release(), then runs them newest first.
class HoldingPool final : public BackgroundPool {
public:
    void submit(Job job) override {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
    }
    std::size_t held() const {
        std::lock_guard guard(mutex_);
        return jobs_.size();
    }
    void releaseNewestFirst() {
        std::vector<Job> taken;
        {
            std::lock_guard guard(mutex_);
            taken.swap(jobs_);
        }
        for (auto job = taken.rbegin(); job != taken.rend(); ++job) (*job)();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Job> jobs_;
};

constexpr const char* kPhoneID = "phone-1";
constexpr std::uint8_t kKeyFill = 0x11;

// Several frames in one buffer, sent in one write.
Bytes framesOf(std::initializer_list<Message> messages) {
    Bytes out;
    std::uint32_t id = 1;
    for (const auto& message : messages) {
        const std::string text = encodeEnvelope(Envelope{id++, message});
        const auto n = static_cast<std::uint32_t>(text.size());
        for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(n >> shift));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

class RequestOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        PairedDeviceStore(fakes.secrets).save(device(kPhoneID, "Phone", 10, kKeyFill));
        HelperEnvironment environment = fakes.environment();
        environment.makeServer = [this](const ServerPort::Config& config, std::vector<PresharedKey> keys) {
            BrevantoServer::Environment serverEnvironment;
            serverEnvironment.queue = fakes.loop->makeQueue("brevanto.server");
            serverEnvironment.makeListener = NetworkListener::factory("127.0.0.1");
            serverEnvironment.pool = pool;
            server = std::make_shared<BrevantoServerAdapter>(config, std::move(keys), std::move(serverEnvironment));
            return server;
        };
        model = std::make_shared<HelperModel>(std::move(environment));
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));
    }

    void TearDown() override {
        if (channel) channel->close();
        if (server) server->server()->stop();
        // The closes run on the loop; polling timers keep it busy for good, so a short pump.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
        model.reset();
        server.reset();
    }

    // Runs the loop until `done` holds, for at most 10 s of real time (the sockets are real).
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            fakes.loop->runUntilIdle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A paired phone's connection, ready for requests; replies (not pushes) are counted.
    void connectPhone() {
        auto parameters = Transport::parameters({PresharedKey{kPhoneID, SymmetricKey(Bytes(32, kKeyFill))}},
                                                TLSVariant::tls12EcdhePsk, false);
        channel = MessageChannel::create(NetworkConnection::create("127.0.0.1", *server->controlPort(), parameters),
                                         fakes.loop->makeQueue("phone"));
        auto ready = std::make_shared<bool>(false);
        auto replies = replies_;
        channel->start([ready](OptionalError error) { *ready = !error; },
                       [replies](Bytes payload) {
                           auto envelope = tryDecodeEnvelope(
                               std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
                           if (envelope && envelope->id != 0) ++*replies;
                       },
                       [](OptionalError) {});
        ASSERT_TRUE(pumpUntil([&] { return *ready && hasLine("[control] connected"); }));
    }

    bool hasLine(const std::string& prefix) const {
        for (const auto& line : logs.lines()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    bool watchedByAnyone() const {
        const Watchers& watching = model->watchers();
        return !model->connected->empty() || watching.any(Watchers::Kind::music) ||
               watching.any(Watchers::Kind::levels) || watching.any(Watchers::Kind::windows);
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HoldingPool> pool = std::make_shared<HoldingPool>();
    std::shared_ptr<BrevantoServerAdapter> server;
    std::shared_ptr<HelperModel> model;
    MessageChannelPtr channel;
    std::shared_ptr<int> replies_ = std::make_shared<int>(0);
};

TEST_F(RequestOrderTest, RequestsOfOneConnectionAreAppliedInTheOrderSent) {
    connectPhone();
    model->levelMeterOn.set(true);
    channel->connection()->send(framesOf({msg::levelMeterSet{false}, msg::levelMeterSet{true}}));
    // Both have been read: held by the pool, or already handed on.
    ASSERT_TRUE(pumpUntil([&] { return pool->held() == 2 || *replies_ == 2; }));
    pool->releaseNewestFirst();
    ASSERT_TRUE(pumpUntil([&] { return *replies_ == 2; }));
    EXPECT_TRUE(*model->levelMeterOn);
    EXPECT_EQ(fakes.defaults->boolean(DefaultsKey::levelMeter), std::optional<bool>(true));
}

// How the connection ends: the phone goes, or the helper forgets it from its main loop.
enum class End { phoneCloses, helperDisconnects };

class CloseAfterRequestsTest : public RequestOrderTest, public ::testing::WithParamInterface<End> {};

TEST_P(CloseAfterRequestsTest, TheCloseReachesTheModelAfterEveryRequestOfItsConnection) {
    connectPhone();
    channel->connection()->send(framesOf({msg::hello{kPhoneID, "Phone"}, msg::watchLevels{true},
                                          msg::watchWindows{true}, msg::watchMusic{true}}));
    ASSERT_TRUE(pumpUntil([&] {
        const Watchers& watching = model->watchers();
        return pool->held() == 4 ||
               (model->connected->size() == 1 && watching.any(Watchers::Kind::music) &&
                watching.any(Watchers::Kind::levels) && watching.any(Watchers::Kind::windows));
    }));

    if (GetParam() == End::phoneCloses) {
        channel->close();
    } else {
        server->disconnect(kPhoneID);
    }
    ASSERT_TRUE(pumpUntil([&] { return hasLine("[control] closed"); }));
    fakes.loop->runUntilIdle();
    pool->releaseNewestFirst();
    fakes.loop->runUntilIdle();

    EXPECT_FALSE(watchedByAnyone());
    EXPECT_TRUE(model->connected->empty());
    EXPECT_FALSE(model->watchers().any(Watchers::Kind::levels));
    EXPECT_FALSE(fakes.nowPlaying->watching());
}

INSTANTIATE_TEST_SUITE_P(Ends, CloseAfterRequestsTest, ::testing::Values(End::phoneCloses, End::helperDisconnects));

}  // namespace
}  // namespace brevanto::testing
