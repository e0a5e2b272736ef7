/*
 * Runs the command-line end of two talks with a running helper: answering a pairing request, and
 * asking for the panel. For pairing, one loop waits on the helper's socket and, while an answer is
 * wanted, on the user's input. Helper messages update the request shown, keys become answers, and
 * a request that vanished is given a grace time before it counts as ended. Any step that returns a
 * status ends the loop with it. The terminal's old settings sit in globals, since a signal handler
 * must be able to put them back too.
 */
#include "core/app/LocalCommands.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/app/LocalChannel.h"
#include "core/app/PairingCountdown.h"
#include "support/FileIO.h"

namespace brevanto {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a request that has gone may still be followed by the news that its phone was stored.
constexpr auto kPairedGrace = std::chrono::seconds(5);

std::variant<int, std::string> connectToHelper() {
    auto path = LocalChannel::socketPath();
    if (auto* why = std::get_if<std::string>(&path)) return *why;
    return LocalChannel::connect(std::get<fs::path>(path));
}

// One JSON line at a time from the helper.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}

    // False once the helper has closed its end.
    bool fill() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // An interrupted call brought no bytes, but the connection still stands, so this is not
        // reported as the end.
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    std::optional<json> next() {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        // A line that is not JSON gives a discarded value rather than nullopt, so it is skipped
        // without hiding the lines behind it.
        json value = json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        return value;
    }

private:
    int fd_;
    std::string pending_;
};

bool sendLine(int fd, const json& value) { return writeAll(fd, value.dump() + "\n"); }

// The terminal's settings, put back however the command ends.
termios savedTerminal{};
// Stays -1 until settings have been saved, which keeps restoreTerminal from applying the zeroed
// ones.
int terminalFd = -1;

void restoreTerminal() {
    if (terminalFd >= 0) ::tcsetattr(terminalFd, TCSANOW, &savedTerminal);
}

// _exit runs no destructors, so the terminal is restored here first. 130 is the shells' usual 128
// plus SIGINT's 2; SIGTERM and SIGHUP end with it as well.
extern "C" void onInterrupt(int) {
    restoreTerminal();
    ::_exit(130);
}

struct Shown {
    std::string deviceID;
    std::string deviceName;
    std::string code;
    WallTime expires;
    bool codeMatched = false;
};

// A null request and one with a missing or mistyped field both give nullopt, which the caller
// takes as no request.
std::optional<Shown> requestOf(const json& value) {
    if (!value.is_object()) return std::nullopt;
    try {
        Shown shown;
        shown.deviceID = value.at("deviceID").get<std::string>();
        shown.deviceName = value.at("deviceName").get<std::string>();
        shown.code = value.at("code").get<std::string>();
        // Reverses what LocalApproval::describe does: milliseconds since the epoch become a time
        // point again.
        shown.expires = WallTime{} + std::chrono::milliseconds(value.at("expires").get<std::int64_t>());
        shown.codeMatched = value.at("codeMatched").get<bool>();
        return shown;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

class Approver {
public:
    Approver(int helper, int in, int out) : helper_(helper), in_(in), out_(out), lines_(helper) {
        // Single keys and a prompt redrawn in place need a terminal on both sides. Otherwise
        // answers are read as lines and each question is printed once.
        terminal_ = ::isatty(in) == 1 && ::isatty(out) == 1;
    }

    int run() {
        if (terminal_) enterKeyMode();
        say("Waiting for a phone to ask to pair (Ctrl+C to stop)...\n");
        if (!sendLine(helper_, json{{"watch", "pairing"}})) return gone();
        for (;;) {
            if (auto status = due()) return *status;
            pollfd watched[2] = {{helper_, POLLIN, 0}, {in_, POLLIN, 0}};
            // Input is polled only while a request waits for an answer. After its end it must be
            // left out, or poll would return at once every time.
            const nfds_t count = shown_ && !answered_ && inputOpen_ ? 2 : 1;
            // The 250 ms limit keeps the countdown moving and lets due() run when no message
            // comes.
            const int ready = ::poll(watched, count, 250);
            if (ready < 0 && errno != EINTR) return gone();
            if (ready > 0 && watched[0].revents != 0) {
                if (!lines_.fill()) return gone();
                // Emptied completely before the next poll, which cannot know about lines already
                // held in the buffer.
                while (auto message = lines_.next()) {
                    if (auto status = handle(*message)) return *status;
                }
            }
            if (ready > 0 && count == 2 && watched[1].revents != 0) {
                if (auto status = readAnswer()) return *status;
            }
            if (terminal_ && shown_ && !answered_) redrawPrompt();
        }
    }

    ~Approver() {
        if (terminal_) {
            say("\n");
            restoreTerminal();
        }
    }

private:
    void enterKeyMode() {
        if (::tcgetattr(in_, &savedTerminal) != 0) {
            // Without settings to go back to, the command falls back to reading lines.
            terminal_ = false;
            return;
        }
        terminalFd = in_;
        termios keys = savedTerminal;
        // Without ICANON a key arrives without Enter; without ECHO it does not show up in the
        // redrawn prompt. Ctrl+C still raises SIGINT, as ISIG is left alone.
        keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        struct sigaction action {};
        // The handlers are installed before the mode changes, so none of these signals can end the
        // command with the terminal still in key mode.
        action.sa_handler = onInterrupt;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGHUP, &action, nullptr);
        ::tcsetattr(in_, TCSANOW, &keys);
    }

    void say(const std::string& text) { (void)writeAll(out_, text); }

    std::string timeLeft() const { return menu::countdownTime(shown_->expires, std::chrono::system_clock::now()); }

    std::string question() const {
        return shown_->codeMatched ? "The code is right. Allow this iPhone? [a]llow / [d]ecline: "
                                   : "Allow or decline? [a]llow / [d]ecline: ";
    }

    void redrawPrompt() {
        // Carriage return and the erase-to-end sequence rewrite the same line, so a shorter text
        // leaves no remains of a longer one.
        say("\r\033[K" + menu::groupedCode(shown_->code) + "  valid for " + timeLeft() + "   " + question());
    }

    std::optional<int> handle(const json& message) {
        if (!message.is_object()) return std::nullopt;
        if (auto found = message.find("pairing"); found != message.end()) {
            auto request = requestOf(*found);
            if (request) {
                show(*request);
            } else if (shown_) {
                // The request has gone: paired, declined, expired or given up.
                if (answered_ == "decline") return finish(LocalCommands::declined, "Declined.\n");
                // Only the first empty state starts the grace time; repeated ones do not extend
                // it. An empty state before any request, such as the first reply to the watch,
                // changes nothing.
                if (!endedAt_) endedAt_ = Clock::now();
            }
        } else if (auto paired = message.find("paired"); paired != message.end() && paired->is_object()) {
            const std::string id = paired->value("deviceID", "");
            // News about a phone other than the one shown is ignored.
            if (shown_ && id == shown_->deviceID) {
                return finish(LocalCommands::paired, paired->value("deviceName", shown_->deviceName) + " is paired.\n");
            }
        } else if (auto answered = message.find("answered"); answered != message.end() && answered->is_string()) {
            answered_ = answered->get<std::string>();
            if (answered_ == "decline") return finish(LocalCommands::declined, "\nDeclined.\n");
            say(terminal_ ? "\r\033[KAllowed; waiting for the phone...\n" : "Allowed; waiting for the phone...\n");
        } else if (auto refused = message.find("refused"); refused != message.end() && refused->is_string()) {
            say("\nNot answered: " + refused->get<std::string>() + ".\n");
            // Clearing the answer opens the input again, so the user can try once more.
            answered_.reset();
        }
        return std::nullopt;
    }

    void show(const Shown& request) {
        const bool same = shown_ && shown_->deviceID == request.deviceID && shown_->code == request.code;
        // Worked out before shown_ is overwritten, as it compares the old state with the new one.
        const bool newlyMatched = same && request.codeMatched && !shown_->codeMatched;
        shown_ = request;
        // A request that is on show again cancels a running grace time.
        endedAt_.reset();
        if (!same) {
            answered_.reset();
            // Half a line typed for the earlier request must not become part of an answer to this
            // one.
            typed_.clear();
            say((terminal_ ? "\n" : "") + request.deviceName + " wants to connect\n" + "Code: " +
                menu::groupedCode(request.code) + " (valid for " + timeLeft() + ")\n" +
                (request.codeMatched ? "" : "Type the code on the iPhone, then allow.\n"));
            if (!terminal_) say(question() + "\n");
        } else if (newlyMatched && !answered_) {
            if (!terminal_) say(question() + "\n");
        }
    }

    // What is due without a message: the end of a request whose phone was not stored.
    std::optional<int> due() {
        // endedAt_ is set only while a request is shown, so shown_ can be read below. A request
        // gone at second 10 is still waited for at 14 and given up at 15.
        if (!endedAt_ || Clock::now() - *endedAt_ < kPairedGrace) return std::nullopt;
        if (std::chrono::system_clock::now() >= shown_->expires) return finish(LocalCommands::ended, "\nThe code has expired.\n");
        return finish(LocalCommands::ended, "\nThe request ended without pairing (declined elsewhere, or the phone gave up).\n");
    }

    std::optional<int> readAnswer() {
        char buffer[256];
        const ssize_t n = ::read(in_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return std::nullopt;
        if (n <= 0) {
            // No more answers from here; the panel may still answer, or the code expire.
            inputOpen_ = false;
            return std::nullopt;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (terminal_) {
                decide(c);
            } else if (c == '\n') {
                const std::string line = std::exchange(typed_, std::string());
                // Only the first character counts: "allow" works like "a", while a leading space
                // makes the line unknown.
                if (!line.empty()) decide(line.front());
            } else if (typed_.size() < 64) {
                typed_ += c;
            }
            // The rest of the buffer is thrown away after an answer, so "a" and "d" on two lines
            // of one read send only the allow.
            if (answered_) break;
        }
        return std::nullopt;
    }

    void decide(char c) {
        // tolower is undefined for negative values, which a plain char can have for bytes above
        // 127.
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string answer;
        if (key == 'a' || key == 'y') answer = "allow";
        if (key == 'd' || key == 'n') answer = "decline";
        if (answer.empty()) {
            if (!terminal_) say("Type a to allow or d to decline.\n");
            return;
        }
        // Spares a useless round trip; the helper makes its own check by its own clock. No answer
        // is recorded here.
        if (std::chrono::system_clock::now() >= shown_->expires) {
            say("\nThe code has expired; it cannot be allowed.\n");
            return;
        }
        answered_ = answer;  // until the helper says whether it took the answer
        (void)sendLine(helper_, json{{"answer", answer}, {"code", shown_->code}});
    }

    int finish(int status, const std::string& text) {
        say(text);
        return status;
    }

    int gone() { return finish(LocalCommands::failed, "\nThe helper has ended.\n"); }

    int helper_;
    int in_;
    int out_;
    Lines lines_;
    bool terminal_ = false;
    bool inputOpen_ = true;
    std::optional<Shown> shown_;
    // Set when an answer is sent, and cleared by a refusal or a new request. While it is set,
    // input is neither polled nor prompted for.
    std::optional<std::string> answered_;
    std::optional<Clock::time_point> endedAt_;
    std::string typed_;
};

}  // namespace

int LocalCommands::pairing(int in, int out) {
    auto connected = connectToHelper();
    if (auto* why = std::get_if<std::string>(&connected)) {
        (void)writeAll(STDERR_FILENO, "brevanto-helper pairing: no running helper to ask (" + *why + ")\n");
        return failed;
    }
    const int helper = std::get<int>(connected);
    int status;
    {
        // The inner block ends the Approver, and with it the key mode, before the socket is
        // closed.
        Approver approver(helper, in, out);
        status = approver.run();
    }
    ::close(helper);
    return status;
}

// True means the panel opened and false that the helper has none to open. Nullopt, with the reason
// in why, means no helper was reached or none answered.
std::optional<bool> LocalCommands::openPanel(std::string& why) {
    auto connected = connectToHelper();
    if (auto* problem = std::get_if<std::string>(&connected)) {
        why = *problem;
        return std::nullopt;
    }
    const int helper = std::get<int>(connected);
    Lines lines(helper);
    std::optional<bool> opened;
    if (sendLine(helper, json{{"open", "panel"}})) {
        // The limit covers the whole exchange, not each wait, so unrelated messages cannot prolong
        // it.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!opened && Clock::now() < deadline) {
            pollfd watched{helper, POLLIN, 0};
            const int ready = ::poll(&watched, 1, 250);
            if (ready < 0 && errno != EINTR) break;
            // Covers both a wait that ran out and one cut short by a signal; the loop condition
            // then checks the deadline.
            if (ready <= 0) continue;
            if (!lines.fill()) break;
            while (auto message = lines.next()) {
                if (message->is_object() && message->contains("panel")) {
                    opened = message->value("panel", "") == "opened";
                }
            }
        }
    }
    ::close(helper);
    if (!opened) why = "the running helper did not answer";
    return opened;
}

}  // namespace brevanto
