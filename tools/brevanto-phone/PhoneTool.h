// brevanto-phone: a helper driven from the command line, with the phone's own client
// library. It finds helpers, pairs with one, sends it one request or prints its pushes.
//
//   brevanto-phone discover
//   brevanto-phone pair [HELPER]
//   brevanto-phone send '{"volumeSet":{"volume":0.5}}'
//   brevanto-phone watch
#pragma once

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "link/Discovery.h"
#include "link/SecretStore.h"
#include "runtime/Executor.h"

namespace brevanto::phonetool {

// Exit codes a script can tell apart.
enum Exit : int {
    ok = 0,
    failed = 1,          // the helper answered with a failure, or something else went wrong
    usage = 2,           // the command line is wrong
    noHelper = 3,        // no helper was found
    wrongCode = 4,       // the typed code is not the one the helper shows
    declined = 5,        // the pairing was declined on the helper
    notPaired = 6,       // no key is stored, or the helper no longer accepts it
    unreachable = 7,     // the helper could not be reached
};

struct Environment {
    // Runs the clients' completions; a loop running on a thread of its own.
    MainLoopPtr loop;
    // Browses for helpers (Avahi when null).
    DiscoveryPtr discovery;
    // Where the pairing key is kept (the Secret Service when null).
    std::shared_ptr<SecretStore> keys;
    // The phone's own id and name, kept between runs; not secret.
    std::filesystem::path identityFile;
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // Set when the user pressed Ctrl+C: `watch` ends.
    std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
};

// The identity file under $XDG_CONFIG_HOME (or ~/.config).
std::filesystem::path defaultIdentityFile();

// Runs one command line (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, Environment& environment);

// The usage text.
std::string usageText();

}  // namespace brevanto::phonetool
