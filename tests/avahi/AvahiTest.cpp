// Against a real Avahi daemon, inside the private network namespace that
// run-in-netns.sh sets up. avahi-browse is the independent client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/AvahiAdvertiser.h"
#include "link/AvahiBrowser.h"
#include "runtime/SerialQueue.h"

// Registers services through AvahiAdvertiser and compares what becomes visible by three routes:
// our AvahiBrowser, the parsed output of avahi-browse, and the raw TXT answer to a hand-built DNS
// query. Callbacks put their reports into Arrivals lists, and the test thread waits on those lists
// with a time limit before it asserts anything that depends on them. The fixture owns the queue,
// the advertiser and the event list, while Browse bundles one browser with its own lists. Event
// lists only grow, so a test that registers a name twice counts lines instead of looking for one.
extern char** environ;

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Default limit for waits on Arrivals, for one avahi-browse run, and for the repeat loop around
// it. A condition that never comes true therefore ends in a failed assertion instead of a hang.
constexpr auto kWait = 20s;
// Types are given without a domain. Events carry the full name, so "Test Mac" of this type shows
// up as "Test Mac._brevanto._tcp.local.".
const std::string kControl = "_brevanto._tcp";
const std::string kPairing = "_brevantopair._tcp";
// The server's record: id, v, then model and app.
const TxtRecord kTxt = {{"id", "H1-4C2D"}, {"v", "3"}, {"model", "MacBook Pro"}, {"app", "1.0 (7)"}};

// Thread-safe list of things that arrive on another thread, with bounded waits.
template <class T>
class Arrivals {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // Returns false when the limit passes first. The predicate runs with the mutex held, so it
    // must look only at the vector it is given: calling add() or items() on the same object from
    // inside it would deadlock.
    bool waitFor(const std::function<bool(const std::vector<T>&)>& done, std::chrono::seconds limit = kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(items_); });
    }
    // Returns a copy, so the caller can read it while other threads keep adding. Two calls may
    // give different lists.
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    // Mutable so that the const items() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One resolved line of `avahi-browse -p`.
struct Seen {
    std::string name;
    std::string type;
    std::string address;
    int port = 0;
    std::vector<std::string> txt;  // "key=value", in the order listed
};

// avahi-browse escapes names as DNS labels: "\032" for a blank, "\." and "\\".
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The three-digit form has to be tried first. Otherwise "\032" would fall into the next
        // branch and come out as "032".
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            // The increment skips the backslash, so "\\" gives one backslash and its second half
            // is not read as the start of another escape. A lone backslash at the very end is
            // copied as it is.
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// The daemon outlives each test, so every test uses instance names of its own: a name
// withdrawn by one test and registered again at once by the next can stay probing.

// Runs avahi-browse with a fixed argument vector (no shell) and a time limit.
std::vector<Seen> avahiBrowse(const std::string& type) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as descriptor
    // 1 does not inherit the flag, so it survives as the child's standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"avahi-browse", "--resolve", "--parsable", "--terminate", "--no-db-lookup", type};
    // The pointers refer into args, which must stay alive and unchanged until the spawn call
    // returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself and does not report through errno, hence the
    // use of rc in the message. The parent's write end is closed right afterwards: while it stayed
    // open, read() could never report end of file.
    const int rc = posix_spawnp(&pid, "avahi-browse", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start avahi-browse: " << rc;
        return {};
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buf[4096];
    for (;;) {
        // Recomputed on each round, so output that trickles in cannot extend the total time. The
        // cast drops fractions, so under one millisecond counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ADD_FAILURE() << "avahi-browse did not finish";
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline check decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero means the child has closed its output, which is the normal way out of the loop.
        // Both this exit and the kill lead to the waitpid below, so no zombie process is left.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::vector<Seen> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline is still parsed. Start then moves past the end of the text
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only lines beginning with "=" are resolved entries with address and port. The other
        // kinds, such as "+" for a service that was merely found, are skipped.
        if (line.rfind("=;", 0) != 0) continue;
        // =;if;proto;name;type;domain;host;address;port;txt
        std::vector<std::string> f;
        std::size_t from = 0;
        // Only the first nine fields are split off, "=" through port. Afterwards from points at
        // the TXT part, which is left whole so that a semicolon inside a value does no harm.
        for (int i = 0; i < 9; ++i) {
            const std::size_t semi = line.find(';', from);
            if (semi == std::string::npos) break;
            f.push_back(line.substr(from, semi - from));
            from = semi + 1;
        }
        if (f.size() != 9) continue;
        Seen s{unescape(f[3]), f[4], f[7], std::atoi(f[8].c_str()), {}};
        // "key=value" "key=value" ... (our values hold no quotes)
        for (std::size_t open = line.find('"', from); open != std::string::npos;) {
            const std::size_t close = line.find('"', open + 1);
            if (close == std::string::npos) break;
            s.txt.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('"', close + 1);
        }
        seen.push_back(std::move(s));
    }
    return seen;
}


// The TXT record exactly as it travels: a legacy unicast DNS query (from an ephemeral
// port) to the daemon on 127.0.0.1:5353, answered by unicast. Entries in wire order.
std::optional<std::vector<std::string>> wireTxt(const std::string& instance) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The twelve-byte DNS header: an arbitrary query id, zero flags, a question count of one, and
    // zero for the three other counts.
    std::string q = {'\x12', '\x34', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t from = 0;
    while (from <= instance.size()) {
        // Split at dots, except the ones inside the instance name (before the first "._").
        std::size_t dot = instance.find("._", from);
        std::size_t end = dot == std::string::npos ? instance.find('.', from) : dot;
        // Once past the instance name, a label that starts with an underscore ends at the next
        // plain dot. Searching for "._" alone would run "_tcp.local" together.
        if (from > 0 && instance[from] == '_') end = instance.find('.', from);
        if (end == std::string::npos) end = instance.size();
        const std::string label = instance.substr(from, end - from);
        // A trailing dot would give an empty label here. Its zero length byte would end the name
        // early, so it is left out and the root byte is added once below.
        if (!label.empty()) {
            q += static_cast<char>(label.size());
            q += label;
        }
        from = end + 1;
    }
    q += std::string{0, 0, 16, 0, 1};  // root, type TXT, class IN
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[9000];
    ssize_t n = -1;
    // On a timeout n keeps its value of -1, and the header length check below turns that into
    // nullopt.
    if (::poll(&p, 1, 3000) == 1) n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n < 12) return std::nullopt;
    std::size_t at = 12;
    // Moves at past one encoded name. A length byte with its two top bits set is a compression
    // pointer: it takes two bytes and ends the name. A zero byte ends it as well.
    auto skipName = [&] {
        while (at < static_cast<std::size_t>(n)) {
            const unsigned len = buf[at];
            if (len == 0) { ++at; return; }
            if ((len & 0xc0) == 0xc0) { at += 2; return; }
            at += 1 + len;
        }
    };
    // DNS numbers are big-endian, so the high byte is shifted up by eight. The question section
    // may be repeated in the reply and has to be stepped over before the answers begin.
    const unsigned questions = buf[4] << 8 | buf[5];
    const unsigned answers = buf[6] << 8 | buf[7];
    for (unsigned i = 0; i < questions; ++i) {
        skipName();
        // Type and class, two bytes each, follow the name of a question.
        at += 4;
    }
    for (unsigned i = 0; i < answers && at < static_cast<std::size_t>(n); ++i) {
        skipName();
        // After the name come type (2 bytes), class (2), time to live (4) and data length (2).
        // That makes ten, with the length at offset 8.
        if (at + 10 > static_cast<std::size_t>(n)) break;
        const unsigned type = buf[at] << 8 | buf[at + 1];
        const std::size_t length = buf[at + 8] << 8 | buf[at + 9];
        at += 10;
        if (type == 16 && at + length <= static_cast<std::size_t>(n)) {
            std::vector<std::string> entries;
            // TXT data is a run of strings, each with a length byte in front. "v=3" is stored as 3
            // and then its three characters, so the next entry starts four bytes on.
            for (std::size_t i2 = at; i2 < at + length;) {
                const std::size_t len = buf[i2];
                entries.emplace_back(reinterpret_cast<const char*>(buf + i2 + 1), len);
                i2 += 1 + len;
            }
            return entries;
        }
        // Records of other types are stepped over by their data length to reach the next answer.
        at += length;
    }
    return std::nullopt;
}

// avahi-browse, repeated until `done` holds for what it lists (the daemon needs a
// moment to probe and announce).
std::vector<Seen> avahiBrowseUntil(const std::string& type, const std::function<bool(const std::vector<Seen>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<Seen> seen;
    do {
        seen = avahiBrowse(type);
        if (done(seen)) return seen;
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

// Gives a copy of the first match. One service can be listed several times, once per interface and
// protocol.
std::optional<Seen> find(const std::vector<Seen>& seen, const std::string& name) {
    for (const auto& s : seen) {
        if (s.name == name) return s;
    }
    return std::nullopt;
}

// A running AvahiBrowser of one type, keeping what it last reported. The records are
// shared with the handlers, so a handler already queued never outlives them.
struct Browse {
    explicit Browse(const std::shared_ptr<AvahiBrowser>& discovery, const std::string& type, ExecutorPtr queue)
        : browser(discovery->makeBrowser(type)) {
        // Started in the constructor body, when both lists already exist. The handlers capture the
        // shared pointers and not this, and each report carries the full result list, so the
        // separate list of changes is ignored.
        browser->start(
            std::move(queue), [s = states](const BrowseStatus& st) { s->add(st.description()); },
            [r = results](const std::vector<BrowseResult>& all, const std::vector<BrowseChange>&) { r->add(all); });
    }
    // Waits until the latest result list satisfies `done`.
    bool waitFor(const std::function<bool(const std::vector<BrowseResult>&)>& done) {
        // Without a report there is nothing to judge, so a condition such as "the name is gone"
        // cannot succeed before the browser has reported at all.
        return results->waitFor([&](const auto& lists) { return !lists.empty() && done(lists.back()); });
    }
    // An empty vector means either that nothing was reported yet or that the last report was
    // empty.
    std::vector<BrowseResult> latest() const {
        auto lists = results->items();
        return lists.empty() ? std::vector<BrowseResult>{} : lists.back();
    }

    std::shared_ptr<Arrivals<std::string>> states = std::make_shared<Arrivals<std::string>>();
    std::shared_ptr<Arrivals<std::vector<BrowseResult>>> results =
        std::make_shared<Arrivals<std::vector<BrowseResult>>>();
    ServiceBrowserPtr browser;
};

// The pointer goes into the given vector. When that is a temporary, the result must be used or
// copied within the same statement. Endpoints without a service name are passed over.
const BrowseResult* named(const std::vector<BrowseResult>& all, const std::string& name) {
    for (const auto& r : all) {
        if (r.endpoint.service && r.endpoint.service->name == name) return &r;
    }
    return nullptr;
}

class AvahiTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // advertiser.
    void SetUp() override {
        if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            GTEST_FAIL() << "run this test through tests/avahi/run-in-netns.sh";
        }
        advertiser = AvahiAdvertiser::create(queue, [p = problems](const std::string& text) { p->add(text); });
        discovery = AvahiBrowser::create();
    }

    // Each event of each advertisement made through here lands in the same list, which is why
    // tests give their services distinct names or types.
    std::shared_ptr<Advertisement> advertise(const std::string& type, std::uint16_t port,
                                             const std::string& name = "Test Mac") {
        return advertiser->advertise(ServiceRegistration{name, type, "", port, kTxt}, queue,
                                     [e = events](const AdvertiseEvent& event) { e->add(event.description()); });
    }
    bool waitForEvent(const std::string& line) {
        return events->waitFor([&](const auto& all) { return contains(all, line); });
    }

    // Declared first and therefore destroyed last, after the advertiser and browser that work with
    // it.
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("brevanto.server");
    std::shared_ptr<AvahiAdvertiser> advertiser;
    std::shared_ptr<AvahiBrowser> discovery;
    std::shared_ptr<Arrivals<std::string>> events = std::make_shared<Arrivals<std::string>>();
    std::shared_ptr<Arrivals<std::string>> problems = std::make_shared<Arrivals<std::string>>();
};

const std::vector<std::string> kTxtSeen = {"id=H1-4C2D", "v=3", "model=MacBook Pro", "app=1.0 (7)"};

TEST_F(AvahiTest, BothServicesAreFoundAndResolvedByAvahiBrowseAndOurBrowser) {
    // Both browsers start before anything is advertised, so they have to notice the services
    // appearing.
    Browse controlBrowse(discovery, kControl, queue);
    Browse pairingBrowse(discovery, kPairing, queue);
    auto control = advertise(kControl, 40001);
    auto pairing = advertise(kPairing, 40002);
    ASSERT_TRUE(waitForEvent("add(Test Mac._brevanto._tcp.local.)")) << ::testing::PrintToString(events->items());
    ASSERT_TRUE(waitForEvent("add(Test Mac._brevantopair._tcp.local.)"));

    for (const auto& [type, port] : {std::pair{kControl, 40001}, std::pair{kPairing, 40002}}) {
        auto seen = avahiBrowseUntil(type, [](const auto& s) { return find(s, "Test Mac").has_value(); });
        auto mac = find(seen, "Test Mac");
        ASSERT_TRUE(mac) << type;
        EXPECT_EQ(mac->type, type);
        EXPECT_EQ(mac->address, "127.0.0.1");
        EXPECT_EQ(mac->port, port);
        // avahi-browse shows the entries in Avahi's list order, the reverse of the wire.
        EXPECT_EQ(mac->txt, std::vector<std::string>(kTxtSeen.rbegin(), kTxtSeen.rend())) << type;
        // On the wire the record reads in the order the server wrote it.
        EXPECT_EQ(wireTxt("Test Mac." + type + ".local"), kTxtSeen) << type;
    }

    // Iterates over pointers, so the Browse objects themselves are used and not copies.
    for (auto* b : {&controlBrowse, &pairingBrowse}) {
        ASSERT_TRUE(b->waitFor([](const auto& all) { return named(all, "Test Mac") != nullptr; }))
            << b->browser->type();
        EXPECT_TRUE(contains(b->states->items(), "ready"));
        // Copied out at once, because latest() returns a temporary that is gone after this
        // statement.
        const BrowseResult r = *named(b->latest(), "Test Mac");
        EXPECT_EQ(r.endpoint.service->type, b->browser->type());
        EXPECT_EQ(r.endpoint.service->domain, "local.");
        EXPECT_EQ(r.endpoint.host, "127.0.0.1");
        EXPECT_EQ(r.endpoint.port, b->browser->type() == kControl ? 40001 : 40002);
        EXPECT_THAT(r.interfaces, ElementsAre("lo"));
        ASSERT_TRUE(r.txt.has_value());
        EXPECT_EQ(*r.txt, kTxt);
    }
    EXPECT_TRUE(problems->items().empty());
}

TEST_F(AvahiTest, WithdrawingThePairingServiceRemovesOnlyIt) {
    Browse pairingBrowse(discovery, kPairing, queue);
    Browse controlBrowse(discovery, kControl, queue);
    auto control = advertise(kControl, 40011, "Withdraw Mac");
    auto pairing = advertise(kPairing, 40012, "Withdraw Mac");
    ASSERT_TRUE(waitForEvent("add(Withdraw Mac._brevanto._tcp.local.)"));
    ASSERT_TRUE(waitForEvent("add(Withdraw Mac._brevantopair._tcp.local.)"));
    // Both browsers must have seen the name first. Otherwise the later check for its absence would
    // prove nothing.
    ASSERT_TRUE(pairingBrowse.waitFor([](const auto& all) { return named(all, "Withdraw Mac") != nullptr; }));
    ASSERT_TRUE(controlBrowse.waitFor([](const auto& all) { return named(all, "Withdraw Mac") != nullptr; }));

    // The removal is checked at three levels in turn: the advertiser's own event, our browser,
    // then avahi-browse.
    pairing->withdraw();
    ASSERT_TRUE(waitForEvent("remove(Withdraw Mac._brevantopair._tcp.local.)")) << ::testing::PrintToString(events->items());
    EXPECT_TRUE(pairingBrowse.waitFor([](const auto& all) { return named(all, "Withdraw Mac") == nullptr; }));
    auto seen = avahiBrowseUntil(kPairing, [](const auto& s) { return !find(s, "Withdraw Mac"); });
    EXPECT_FALSE(find(seen, "Withdraw Mac"));

    // The control service is still there.
    EXPECT_NE(named(controlBrowse.latest(), "Withdraw Mac"), nullptr);
    // One run is enough here, as this service has been registered all along and needs no time to
    // appear.
    EXPECT_TRUE(find(avahiBrowse(kControl), "Withdraw Mac"));
}

TEST_F(AvahiTest, UpdateReannouncesTheControlServiceOnItsNewPort) {
    Browse controlBrowse(discovery, kControl, queue);
    auto control = advertise(kControl, 40021, "Update Mac");
    ASSERT_TRUE(controlBrowse.waitFor([](const auto& all) {
        auto r = named(all, "Update Mac");
        return r && r->endpoint.port == 40021;
    }));

    control->update(40022);
    ASSERT_TRUE(events->waitFor([](const auto& all) {
        // The event text has no port, so the old and the new registration read the same. Only a
        // second "add" line shows that the update went through.
        return std::count(all.begin(), all.end(), "add(Update Mac._brevanto._tcp.local.)") == 2;
    }));
    EXPECT_TRUE(contains(events->items(), "remove(Update Mac._brevanto._tcp.local.)"));
    EXPECT_TRUE(controlBrowse.waitFor([](const auto& all) {
        auto r = named(all, "Update Mac");
        // Four entries show that the TXT record was kept, although update() is given just a port.
        return r && r->endpoint.port == 40022 && r->txt && r->txt->size() == 4;
    }));
    auto seen = avahiBrowseUntil(kControl, [](const auto& s) {
        auto mac = find(s, "Update Mac");
        return mac && mac->port == 40022;
    });
    auto mac = find(seen, "Update Mac");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->port, 40022);
    EXPECT_EQ(wireTxt("Update Mac._brevanto._tcp.local"), kTxtSeen);
}

TEST_F(AvahiTest, ANameTakenByAnotherClientIsRenamedAndRegistered) {
    // Another client (its own connection to the daemon) holds the name first.
    auto other = AvahiAdvertiser::create(queue, {});
    auto otherEvents = std::make_shared<Arrivals<std::string>>();
    auto first = other->advertise(ServiceRegistration{"Collide Mac", kControl, "", 40031, kTxt}, queue,
                                  [otherEvents](const AdvertiseEvent& e) { otherEvents->add(e.description()); });
    // The first registration has to be complete before the second begins, so that the collision
    // falls on the second one.
    ASSERT_TRUE(otherEvents->waitFor(
        [](const auto& all) { return contains(all, "add(Collide Mac._brevanto._tcp.local.)"); }));

    auto second = advertise(kControl, 40032, "Collide Mac");
    ASSERT_TRUE(waitForEvent("add(Collide Mac #2._brevanto._tcp.local.)")) << ::testing::PrintToString(events->items());
    EXPECT_TRUE(contains(events->items(), "collision(Collide Mac._brevanto._tcp.local.), renaming to Collide Mac #2"));
    // The advertisement itself must report the new name, not only the event.
    EXPECT_EQ(second->registration().name, "Collide Mac #2");

    auto seen = avahiBrowseUntil(kControl, [](const auto& s) { return find(s, "Collide Mac #2").has_value(); });
    ASSERT_TRUE(find(seen, "Collide Mac #2"));
    EXPECT_EQ(find(seen, "Collide Mac #2")->port, 40032);
    ASSERT_TRUE(find(seen, "Collide Mac"));
    // Ports tell the two apart: the first holder keeps its name on 40031, and the renamed one is
    // on 40032.
    EXPECT_EQ(find(seen, "Collide Mac")->port, 40031);
}

TEST_F(AvahiTest, CancelledBrowserReportsCancelledAndNothingAfter) {
    Browse controlBrowse(discovery, kControl, queue);
    // Waits until the browser is running, so that the cancel acts on an active browser and not on
    // one still starting.
    ASSERT_TRUE(controlBrowse.states->waitFor([](const auto& s) { return contains(s, "ready"); }));
    controlBrowse.browser->cancel();
    ASSERT_TRUE(controlBrowse.states->waitFor([](const auto& s) { return contains(s, "cancelled"); }));
    auto control = advertise(kControl, 40041, "Cancel Mac");
    ASSERT_TRUE(waitForEvent("add(Cancel Mac._brevanto._tcp.local.)"));
    // The service is announced by now, so a browser that was still active could have queued a
    // report. Flushing lets queued handlers run before the lists are examined.
    queue->flush();
    // This covers the time before the cancel too, so no control service may be present when the
    // browser starts.
    EXPECT_TRUE(controlBrowse.results->items().empty());
    EXPECT_EQ(controlBrowse.states->items().back(), "cancelled");
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

TEST_F(AvahiTest, PairingTurnedOffAndOnAgainIsAnnouncedAgain) {
    Browse pairingBrowse(discovery, kPairing, queue);
    auto pairing = advertise(kPairing, 40051, "Again Mac");
    ASSERT_TRUE(waitForEvent("add(Again Mac._brevantopair._tcp.local.)"));
    pairing->withdraw();
    ASSERT_TRUE(waitForEvent("remove(Again Mac._brevantopair._tcp.local.)"));
    // The name is reused only after the removal event. The new port, 40052, lets the browser check
    // below tell this registration from the earlier one on 40051.
    pairing = advertise(kPairing, 40052, "Again Mac");
    ASSERT_TRUE(events->waitFor([](const auto& all) {
        return std::count(all.begin(), all.end(), "add(Again Mac._brevantopair._tcp.local.)") == 2;
    })) << ::testing::PrintToString(events->items());
    EXPECT_TRUE(pairingBrowse.waitFor([](const auto& all) {
        auto r = named(all, "Again Mac");
        return r && r->endpoint.port == 40052;
    }));
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

// avahi-publish, an independent publisher, puts its TXT arguments on the wire in the
// order given; our browser must read them in that order.
TEST_F(AvahiTest, OurBrowserReadsTxtInWireOrderFromAnotherPublisher) {
    Browse controlBrowse(discovery, kControl, queue);
    std::vector<std::string> args = {"avahi-publish", "--service", "Other Mac", kControl, "40061",
                                     "id=H9",         "v=3",       "model=M",   "app=2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Silences the child's output and error streams, which would otherwise mix into the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "avahi-publish", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The outcome is stored and asserted only after the child has been stopped and reaped. A
    // failing ASSERT returns at once and would leave avahi-publish running with the name still
    // registered.
    const bool found = controlBrowse.waitFor([](const auto& all) { return named(all, "Other Mac") != nullptr; });
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(found);
    const BrowseResult r = *named(controlBrowse.latest(), "Other Mac");
    ASSERT_TRUE(r.txt);
    EXPECT_EQ(*r.txt, (TxtRecord{{"id", "H9"}, {"v", "3"}, {"model", "M"}, {"app", "2"}}));
}

}  // namespace
}  // namespace brevanto
