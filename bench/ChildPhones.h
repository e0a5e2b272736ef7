// Phones in a child process of their own (this executable again, started with
// --bench-phones), so that none of their TLS work lands on the measured process; and the
// child-process plumbing the benchmarks share. A benchmark's main() hands "--bench-phones PORT
// watch|bare" to runPhones().
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "InProcessHelper.h"

namespace brevanto::bench {

// High nibble first, in lower case: 0x4f becomes "4f". unhex() reverses it in the child.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) out += digits[byte >> 4], out += digits[byte & 15];
    return out;
}

inline Bytes unhex(const std::string& text) {
    Bytes out;
    // The bound takes whole pairs, so an odd last digit is left out: "abc" yields the single byte
    // 0xab.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// --- the phones' process ---------------------------------------------------------------------

// Reads "<id> <hex key>" lines until an empty one, connects every phone (with hello and
// watchLevels when `watch`), says "ready", then answers "count" with "received <level
// pushes>" until "stop".
inline int runPhones(std::uint16_t port, bool watch) {
    std::vector<BenchPhone> phones;
    std::string line;
    while (std::getline(std::cin, line) && !line.empty()) {
        const auto space = line.find(' ');
        const Bytes key = unhex(line.substr(space + 1));
        phones.push_back({line.substr(0, space), SymmetricKey(key)});
    }
    // connectPhone() and ask() block this thread until a callback fulfils their promise, so the
    // clients are given executors of their own. All phones share these two.
    auto loop = SerialQueue::create("phones.loop");
    auto queue = SerialQueue::create("phones.channel");
    // One total for all phones. Each push handler holds a share of it, and it is atomic because
    // handlers may add to it while this thread reads it.
    auto received = std::make_shared<std::atomic<long>>(0);
    std::vector<std::shared_ptr<ControlClient>> clients;
    try {
        for (const auto& phone : phones) {
            auto client = connectPhone(loop, port, phone.id, phone.key, queue);
            // Set before watchLevels is sent, so that the first level pushes are counted too.
            client->setOnPush([received](const Message& message) {
                if (message.is<msg::level>()) received->fetch_add(1);
            });
            if (watch) {
                if (!ask(*client, msg::hello{phone.id, "Bench iPhone"}).is<msg::welcome>()) throw std::runtime_error("no welcome");
                ask(*client, msg::watchLevels{true});
            }
            clients.push_back(client);
        }
    } catch (const std::exception& error) {
        // Goes to stdout because the parent reads this line where it expects "ready" and puts it
        // into its exception. std::endl matters here: stdout is a pipe, and an unflushed line
        // would leave the parent waiting.
        std::cout << "error " << error.what() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    // End of input stops the loop just as "stop" does, so the child also ends when the parent
    // closes the pipe or dies. Other lines are ignored.
    while (std::getline(std::cin, line) && line != "stop") {
        if (line == "count") std::cout << "received " << received->load() << std::endl;
    }
    std::cout << "received " << received->load() << std::endl;
    for (auto& client : clients) client->close();
    std::fflush(stdout);
    // Ends the process without running destructors or exit handlers. _Exit need not flush stdio,
    // hence the flush before it.
    std::_Exit(0);
}

// This executable again, in one of its child roles, spoken to over its stdin and stdout.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the original pipe ends out of the new program. Otherwise the child
        // would hold a write end of its own stdin and never see end of input.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string exe = "/proc/self/exe";
        arguments.insert(arguments.begin(), exe);
        // These pointers refer to the strings inside `arguments`, so they are taken after the
        // insert, which may move the strings.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The copies made by dup2() do not inherit close-on-exec, so stdin and stdout survive
            // execv().
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execv(argv[0], argv.data());
            // Reached when execv() fails. _exit() leaves the stdio buffers copied from the parent
            // unflushed, so its pending output is not written twice.
            _exit(127);
        }
        // The parent drops the child's ends; while it held the write end of fromChild, readLine()
        // could not see end of file after the child's death.
        close(toChild[0]);
        close(fromChild[1]);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
    }
    ~Child() {
        if (in_) std::fclose(in_);  // end of input: the child ends
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            // Polls 100 times, 50 ms apart, so a child gets about 5 seconds to end by itself
            // before it is killed. Either way waitpid() reaps it and no zombie is left.
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Blocks until a line arrives. End of file and read errors both come back as "eof", which
    // callers reject as an unexpected answer. A line over 511 characters would come back in
    // pieces.
    std::string readLine() {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return "eof";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    void say(const std::string& line) {
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
    }
    // Writes the format runPhones() reads. The closing empty line ends the list; without it the
    // child would keep waiting for keys.
    void sendKeys(const std::vector<BenchPhone>& phones) {
        for (const auto& phone : phones) std::fprintf(in_, "%s %s\n", phone.id.c_str(), hex(phone.key.bytes()).c_str());
        std::fprintf(in_, "\n");
        std::fflush(in_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Call after "ready" has been read, since the next line is taken as the answer. "received " is 9
// characters long, so "received 42" gives 42.
inline long receivedCount(Child& phones) {
    phones.say("count");
    const std::string line = phones.readLine();
    if (line.rfind("received ", 0) != 0) throw std::runtime_error("the phones said " + line);
    return std::stol(line.substr(9));
}

// Returns once every phone is connected. The keys must be sent before reading, as the child stays
// silent until it has them all. On a failure the unique_ptr closes the pipes and reaps the child.
inline std::unique_ptr<Child> startPhones(std::uint16_t port, bool watch, const std::vector<BenchPhone>& phones) {
    auto child = std::make_unique<Child>(std::vector<std::string>{"--bench-phones", std::to_string(port), watch ? "watch" : "bare"});
    child->sendKeys(phones);
    const std::string ready = child->readLine();
    if (ready != "ready") throw std::runtime_error("the phones did not connect: " + ready);
    return child;
}

}  // namespace brevanto::bench
