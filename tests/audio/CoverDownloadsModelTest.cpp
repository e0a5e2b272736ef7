// Covers from an art server that never answers, through the model with the helper's own player
// scripts, now-playing engine and switches, on the simulated desktop and virtual time, with a
// background pool of four workers as the running helper has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "GoldenDarkMode.h"
#include "GoldenPlayerScripts.h"
#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedPlayers.h"
#include "platform/sim/SimulatedWeb.h"

namespace brevanto::testing {
namespace {

constexpr const char* kHangingArt = "https://art.test/never.jpg";

// Four workers on virtual time: a fifth job waits until one of them is free.
class FourWorkerPool final : public BackgroundPool, public std::enable_shared_from_this<FourWorkerPool> {
public:
    // Each worker has a queue of its own on the loop, so four jobs can be under way at the same
    // virtual time.
    explicit FourWorkerPool(ManualLoop& loop) {
        for (int i = 0; i < 4; ++i) workers_.push_back(Worker{loop.makeQueue("pool " + std::to_string(i)), false});
    }
    // The job always joins the shared list first, then the first idle worker, if there is one, is
    // woken to take it. With five jobs the first four wake workers 0 to 3, and the fifth stays
    // listed until one of them comes back for more.
    void submit(Job job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            if (workers_[i].busy) continue;
            // Set here and not when the work begins, or a second submit before the loop runs would
            // pick the same worker again.
            workers_[i].busy = true;
            // The posted task keeps the pool alive until it has run, which requires the pool to be
            // owned by a shared_ptr.
            workers_[i].queue->post([self = shared_from_this(), i] { self->work(i); });
            return;
        }
    }

private:
    struct Worker {
        ExecutorPtr queue;
        bool busy;
    };
    void work(std::size_t i) {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) {
                    // Cleared under the same lock that found the list empty. Otherwise a job
                    // submitted in between would see a busy worker and wake nobody.
                    workers_[i].busy = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a job may submit another one.
            job();
        }
    }
    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::deque<Job> jobs_;
};

class CoverDownloadsModelTest : public ::testing::Test {
protected:
    // The player, its track and the consents are all in place before the model starts, so its
    // first look already finds a playing song.
    CoverDownloadsModelTest() {
        players.install(simplayers::music);
        players.install(simplayers::spotify);
        players.teach(goldenPlayerScripts());
        players.launch(simplayers::spotify);
        automation.setConsent(simplayers::spotify, AutomationPermission::allowed);
        players.change(simplayers::spotify, [](SimulatedPlayer& p) {
            p.queue = {SimulatedTrack{"Song", "Artist", "Album", 200, "spotify:track:1", std::nullopt, {}, kHangingArt}};
            p.current = 0;
            p.state = "playing";
        });
        // The art server takes the request and never answers; the client gives up after 5 s.
        web.hang(kHangingArt, std::chrono::seconds(5));
        teachGoldenDarkMode(fakes.desktop);
        SimulatedApps(fakes.desktop).launch({"com.apple.systemevents", "System Events"});
        automation.setConsent("com.apple.systemevents", AutomationPermission::allowed);

        HelperEnvironment environment = fakes.environment();
        // The bundle is copied so that the pool can be replaced, and this must happen before
        // wireControllers receives it, or the controllers would be wired to a bundle with the old
        // pool.
        auto platform = std::make_shared<PlatformBundle>(*environment.platform);
        platform->runtime.pool = std::make_shared<FourWorkerPool>(*fakes.loop);
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform, fakes.defaults);
        // Only these three controllers are the real ones; the others stay as the fakes supplied
        // them.
        environment.controllers.playerScripts = wired.playerScripts;
        environment.controllers.nowPlayingEngine = wired.nowPlayingEngine;
        environment.controllers.macSwitches = wired.macSwitches;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // One virtual second lets the engine pick up the current track, which the test needs for
        // its ID.
        fakes.loop->advanceBy(seconds(1));
    }
    ~CoverDownloadsModelTest() override {
        // The model goes first, then the loop runs dry while the fakes and simulations still
        // exist, so leftover tasks do not touch destroyed members.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    std::size_t artRequests() const {
        const auto asked = web.journal();
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), std::string(kHangingArt)));
    }

    // Declared first because the simulations below are built on its desktop.
    Fakes fakes;
    SimulatedPlayers players{fakes.desktop};
    SimulatedAutomation automation{fakes.desktop};
    SimulatedWeb web{fakes.desktop};
    std::shared_ptr<HelperModel> model;
};

TEST_F(CoverDownloadsModelTest, FortyCoversFromAHungArtServerDoNotHoldUpASwitchAndAreAskedForOnce) {
    const auto playing = model->nowPlaying()->snapshot();
    ASSERT_TRUE(playing) << "Spotify's track is current";
    const std::string track = playing->trackID;

    std::vector<std::string> answered;
    // Forty is far more than the four workers: if each request held a worker for the 5 s hang, the
    // switch would have none left.
    for (int i = 0; i < 40; ++i) {
        model->handle(msg::coverGet{track}, ClientID{1}, [&](Message reply) {
            // A cover message without data is recorded as "no cover", and anything else by its
            // name, so a failure shows what arrived instead.
            const auto* cover = reply.get<msg::cover>();
            answered.push_back(cover && !cover->data ? "no cover" : std::string(reply.name()));
        });
    }
    bool switched = false;
    model->handle(msg::switchSet{MacSwitch::darkMode, true}, ClientID{2}, [&](Message reply) {
        EXPECT_TRUE(reply.get<msg::done>()) << reply.name();
        switched = true;
    });
    const TimePoint start = fakes.loop->now();
    // Steps of 10 ms stop as soon as the switch answers, so the time measured below is accurate to
    // one step. A switch that never answers ends the loop after 100 steps.
    for (int i = 0; i < 100 && !switched; ++i) fakes.loop->advanceBy(milliseconds(10));
    EXPECT_TRUE(switched);
    EXPECT_LT(fakes.loop->now() - start, seconds(1)) << "the switch did not wait for the downloads";
    EXPECT_TRUE(answered.empty());

    // Takes the clock past the 5 s limit, so the one shared download fails and answers all forty.
    fakes.loop->advanceBy(seconds(5));
    EXPECT_EQ(answered, std::vector<std::string>(40, "no cover"));
    EXPECT_EQ(artRequests(), 1u) << "the same cover asked for forty times is downloaded once";

    // A failed download is remembered for a while: the next ask answers at once.
    answered.clear();
    model->handle(msg::coverGet{track}, ClientID{1}, [&](Message reply) { answered.push_back(std::string(reply.name())); });
    // At most 100 ms pass, far less than the 5 s hang, so an answer here cannot come from a new
    // request.
    for (int i = 0; i < 10 && answered.empty(); ++i) fakes.loop->advanceBy(milliseconds(10));
    EXPECT_EQ(answered, std::vector<std::string>{"cover"});
    EXPECT_EQ(artRequests(), 1u);

    // Later the server is tried again.
    fakes.loop->advanceBy(seconds(60));
    answered.clear();
    model->handle(msg::coverGet{track}, ClientID{1}, [&](Message reply) { answered.push_back(std::string(reply.name())); });
    // The server hangs again, so 6 s are needed for the second request to fail and be answered.
    fakes.loop->advanceBy(seconds(6));
    EXPECT_EQ(answered, std::vector<std::string>{"cover"});
    EXPECT_EQ(artRequests(), 2u);
}

}  // namespace
}  // namespace brevanto::testing
