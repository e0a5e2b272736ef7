// brevanto-phone against the whole helper in this process, over 127.0.0.1: pairing with the
// code the helper shows, one request, pushes, and the exit codes of its failures.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "HelperFixture.h"
#include "PhoneTool.h"
#include "link/MemoryStore.h"
#include "link/PairedMacStore.h"

namespace brevanto::e2e {
namespace {

using phonetool::Exit;

// Standard input that blocks until the test types a line, as a person at the prompt would.
class TypedInput : public std::streambuf {
public:
    void type(const std::string& line) {
        std::lock_guard lock(mutex_);
        pending_ += line + "\n";
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

protected:
    int_type underflow() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_.empty() || closed_; });
        if (pending_.empty()) return traits_type::eof();
        buffer_ = std::move(pending_);
        pending_.clear();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::string buffer_;
    bool closed_ = false;
};

// Output the test may read while the tool still writes it.
class LockedBuffer : public std::stringbuf {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::overflow(c);
    }

private:
    // xsputn may call overflow.
    std::recursive_mutex mutex_;
};

class LockedStream : public std::ostream {
public:
    LockedStream() : std::ostream(&buffer_) {}
    std::string str() { return buffer_.text(); }

private:
    LockedBuffer buffer_;
};

// One run of the tool on its own thread.
struct ToolRun {
    LockedStream out;
    LockedStream err;
    int code = -1;
    std::thread thread;
    bool finished() const { return finished_; }
    std::atomic<bool> finished_{false};
};

class PhoneToolTest : public HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        home_ = std::filesystem::temp_directory_path() /
                ("brevanto-phone-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
    }
    void TearDown() override {
        input_.close();
        for (auto& run : runs_)
            if (run->thread.joinable()) run->thread.join();
        HelperFixture::TearDown();
        std::filesystem::remove_all(home_);
    }

    phonetool::Environment environment(ToolRun& run) {
        phonetool::Environment env;
        env.loop = phoneLoop->loop;
        env.discovery = discovery ? discovery : registry;
        env.keys = keys_;
        env.identityFile = home_ / "phone.json";
        env.in = &inputStream_;
        env.out = &run.out;
        env.err = &run.err;
        env.interrupted = interrupted_;
        return env;
    }

    // Starts the tool; the result is in the returned run once finished() holds.
    ToolRun& start(std::vector<std::string> args) {
        runs_.push_back(std::make_unique<ToolRun>());
        ToolRun& run = *runs_.back();
        run.thread = std::thread([this, &run, args = std::move(args)] {
            auto env = environment(run);
            run.code = phonetool::run(args, env);
            run.finished_ = true;
            changes->notify();
        });
        return run;
    }

    ToolRun& runToEnd(std::vector<std::string> args) {
        ToolRun& run = start(std::move(args));
        run.thread.join();
        return run;
    }

    // Pairs through the tool: waits for the helper to show a code, types `typed` (the code
    // shown when empty) and, once the helper saw its code proved, allows or declines.
    ToolRun& pairThroughTool(const std::string& typed = {}, bool allow = true) {
        ToolRun& run = start({"pair"});
        EXPECT_TRUE(changes->waitUntil([&] { return onMain([](HelperModel& m) { return m.pairing->has_value(); }); }))
            << "the helper never showed a code: " << run.err.str();
        const auto shown = onMain([](HelperModel& m) {
            return m.pairing->has_value() ? std::string((*m.pairing)->code.digits()) : std::string();
        });
        input_.type(typed.empty() ? shown : typed);
        if (!typed.empty() && typed != shown) {
            run.thread.join();
            return run;
        }
        EXPECT_TRUE(changes->waitUntil([&] {
            return onMain([](HelperModel& m) { return m.pairing->has_value() && (*m.pairing)->codeMatched; });
        })) << "the helper never saw the code proved: " << run.err.str();
        if (allow)
            onMain([](HelperModel& m) { m.server()->allowPairing(); });
        else
            onMain([](HelperModel& m) { m.server()->declinePairing(); });
        run.thread.join();
        return run;
    }

    std::string controlPort() { return std::to_string(controlEndpoint().port); }

    // Set by a test to browse somewhere else than the helper's registry.
    DiscoveryPtr discovery;
    std::shared_ptr<MemoryStore> keys_ = std::make_shared<MemoryStore>();
    std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
    TypedInput input_;
    std::istream inputStream_{&input_};
    std::filesystem::path home_;
    std::vector<std::unique_ptr<ToolRun>> runs_;
};

TEST_F(PhoneToolTest, PairsWithTheShownCodeThenSendsARequestAndPrintsTheReply) {
    ToolRun& paired = pairThroughTool();
    ASSERT_EQ(paired.code, Exit::ok) << paired.err.str();
    EXPECT_NE(paired.err.str().find("Paired with Test Mac."), std::string::npos) << paired.err.str();

    const auto mac = PairedMacStore(keys_).load();
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(mac->helperName, kHelperName);
    EXPECT_EQ(keychainDevices().size(), 1u);

    // Found again over discovery, by the helper id the pairing stored.
    ToolRun& ping = runToEnd({"send", R"({"ping":{}})"});
    EXPECT_EQ(ping.code, Exit::ok) << ping.err.str();
    EXPECT_EQ(ping.out.str(), "{\"pong\":{}}\n");
    // The helper sees the close a moment after the tool has ended.
    EXPECT_TRUE(changes->waitUntil([&] { return connectedNames().empty(); })) << "the tool left its connection open";

    // And with the address given.
    ToolRun& direct = runToEnd({"--host", "127.0.0.1", "--port", controlPort(), "send", R"({"audioGet":{}})"});
    EXPECT_EQ(direct.code, Exit::ok) << direct.err.str();
    EXPECT_EQ(direct.out.str().rfind("{\"audio\":", 0), 0u) << direct.out.str();
}

TEST_F(PhoneToolTest, WatchPrintsPushesAsJsonLinesUntilInterrupted) {
    ASSERT_EQ(pairThroughTool().code, Exit::ok);
    ToolRun& watch = start({"watch", R"({"watchLevels":{"_0":true}})"});
    ASSERT_TRUE(changes->waitUntil([&] { return connectedNames().size() == 1; })) << watch.err.str();
    // The request is answered before the tool waits for pushes; levels go only to watchers.
    ASSERT_TRUE(changes->waitUntil([&] {
        onMain([](HelperModel& m) { m.meter()->onLevel(0.42f, true, {}); });
        return watch.out.str().find("\"level\"") != std::string::npos || watch.finished();
    }));
    const std::string first = watch.out.str().substr(0, watch.out.str().find('\n'));
    EXPECT_EQ(first.rfind("{\"level\":{", 0), 0u) << first;
    *interrupted_ = true;
    watch.thread.join();
    EXPECT_EQ(watch.code, Exit::ok) << watch.err.str();
}

TEST_F(PhoneToolTest, PairingFailuresHaveTheirOwnExitCodes) {
    ToolRun& wrong = pairThroughTool("000000");
    // A code that happens to be right is one in a million; the exit code tells which it was.
    EXPECT_EQ(wrong.code, Exit::wrongCode) << wrong.err.str();
    EXPECT_NE(wrong.err.str().find("brevanto-phone: wrong code"), std::string::npos) << wrong.err.str();

    // The helper closes the abandoned exchange; a new one can start.
    ASSERT_TRUE(changes->waitUntil([&] { return onMain([](HelperModel& m) { return !m.pairing->has_value(); }); }));
    ToolRun& declined = pairThroughTool({}, false);
    EXPECT_EQ(declined.code, Exit::declined) << declined.err.str();
    EXPECT_FALSE(PairedMacStore(keys_).load().has_value());
    EXPECT_TRUE(keychainDevices().empty());
}

TEST_F(PhoneToolTest, RequestsWithoutPairingOrHelperFailClearly) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"send", R"({"ping":{}})"}, Exit::notPaired, "not paired: run brevanto-phone pair first"},
        {{"send", "{\"ping\":"}, Exit::usage, "not a request"},
        {{"send", R"({"pong":{}})"}, Exit::usage, "is sent by the helper"},
        {{"send"}, Exit::usage, "send takes one request"},
        {{"--port", "80", "send", "{}"}, Exit::usage, "--host and --port go together"},
        {{"--host", "127.0.0.1", "--port", "0", "pair"}, Exit::usage, "--port needs a number"},
        {{"fly"}, Exit::usage, "unknown command \"fly\""},
        {{}, Exit::usage, "no command given"},
    };
    for (const auto& c : cases) {
        ToolRun& run = runToEnd(c.args);
        EXPECT_EQ(run.code, c.code) << run.err.str();
        EXPECT_NE(run.err.str().find(c.text), std::string::npos) << run.err.str();
    }
}

// Browsing where the Avahi daemon is not running: every browser waits for it.
class NoAvahiDaemon final : public Discovery {
public:
    class Browser final : public ServiceBrowser {
    public:
        explicit Browser(std::string type) : type_(std::move(type)) {}
        const std::string& type() const override { return type_; }
        void start(ExecutorPtr executor, StateHandler onState, ResultsHandler) override {
            executor->post([onState] {
                onState(BrowseStatus{BrowseState::waiting, DiscoveryError{-65563, "Daemon not running"}});
            });
        }
        void cancel() override {}

    private:
        std::string type_;
    };
    ServiceBrowserPtr makeBrowser(std::string type, std::string) override {
        return std::make_shared<Browser>(std::move(type));
    }
};

TEST_F(PhoneToolTest, DiscoverListsTheHelperOrSaysWhyItCannotLook) {
    ToolRun& seen = runToEnd({"--timeout", "0.5", "discover"});
    EXPECT_EQ(seen.code, Exit::ok) << seen.err.str();
    for (const char* kind : {"\tcontrol\t", "\tpairing\t"}) {
        EXPECT_NE(seen.out.str().find(std::string(kHelperName) + kind), std::string::npos) << seen.out.str();
    }

    discovery = std::make_shared<NoAvahiDaemon>();
    struct Case {
        std::vector<std::string> args;
        std::string port;
    };
    const Case cases[] = {
        {{"--timeout", "0.5", "discover"}, "control"},
        {{"--timeout", "0.5", "pair"}, "pairing"},
    };
    for (const auto& c : cases) {
        ToolRun& run = runToEnd(c.args);
        EXPECT_EQ(run.code, Exit::noHelper) << run.err.str();
        const std::string said = run.err.str();
        EXPECT_NE(said.find("discovery is unavailable (Avahi: Daemon not running)"), std::string::npos) << said;
        EXPECT_NE(said.find("--host HOST --port PORT, with the " + c.port + " port"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
}

TEST_F(PhoneToolTest, AnUnreachableHelperAndAForgottenKeyAreToldApart) {
    ASSERT_EQ(pairThroughTool().code, Exit::ok);

    // The helper forgets the phone: the key no longer opens the control connection.
    const auto stored = PairedMacStore(keys_).load();
    ASSERT_TRUE(stored.has_value());
    PairedMac other = *stored;
    other.key.assign(32, 0x5A);
    PairedMacStore(keys_).save(other);
    ToolRun& forgotten = runToEnd({"--host", "127.0.0.1", "--port", controlPort(), "send", R"({"ping":{}})"});
    EXPECT_EQ(forgotten.code, Exit::notPaired) << forgotten.err.str();

    ToolRun& closed = runToEnd({"--host", "127.0.0.1", "--port", "1", "send", R"({"ping":{}})"});
    EXPECT_EQ(closed.code, Exit::unreachable) << closed.err.str();
    EXPECT_NE(closed.err.str().find("helper unreachable"), std::string::npos) << closed.err.str();
}

}  // namespace
}  // namespace brevanto::e2e
