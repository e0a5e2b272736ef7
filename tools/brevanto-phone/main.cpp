/*
 * Runs the command on the main thread while a loop on a second thread serves the client
 * completions, then returns the command's result as the exit status. SIGINT and SIGTERM only set a
 * shared flag. The loop is told to quit and joined after the command has returned.
 */
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "PhoneTool.h"
#include "runtime/Process.h"
#include "runtime/SerialQueue.h"

namespace {

std::atomic<bool>* interruptedFlag = nullptr;

extern "C" void onInterrupt(int) {
    if (interruptedFlag != nullptr) *interruptedFlag = true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brevanto;
    std::signal(SIGPIPE, SIG_IGN);
    // The Secret Service on the session bus there is, never one started for this run.
    pinSessionBus();

    phonetool::Environment environment;
    environment.identityFile = phonetool::defaultIdentityFile();
    environment.in = &std::cin;
    environment.out = &std::cout;
    environment.err = &std::cerr;
    // Set before the handlers are installed, so a signal caught by them finds a flag to set.
    interruptedFlag = environment.interrupted.get();
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto loop = ThreadLoop::create("phone");
    environment.loop = loop;
    std::thread thread([loop] { loop->run(); });

    const int code = phonetool::run(std::vector<std::string>(argv + 1, argv + argc), environment);

    loop->quit();
    thread.join();
    return code;
}
