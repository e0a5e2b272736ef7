#include "PhoneTool.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "link/AvahiBrowser.h"
#include "link/KeychainStore.h"
#include "link/PairedDevice.h"
#include "link/PairedMacStore.h"
#include "phone/ControlClient.h"
#include "phone/HelperBrowser.h"
#include "phone/PairingClient.h"
#include "runtime/SerialQueue.h"
#include "wire/BrevantoService.h"
#include "wire/Message.h"

namespace brevanto::phonetool {

namespace {

using namespace std::chrono_literals;

// How long a completion may take before the tool gives up on it: longer than any of the
// clients' own time-outs, so they end first with their own error.
constexpr auto kCompletionBound = 200s;

struct Options {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    Duration timeout = 10s;
    std::string command;
    std::vector<std::string> operands;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An error that ends the command with its exit code and a one-line text.
struct CommandError : std::runtime_error {
    CommandError(Exit code, const std::string& text) : std::runtime_error(text), exit(code) {}
    Exit exit;
};

Options parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            const std::string& text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 1 || port > 65535)
                throw UsageError("--port needs a number from 1 to 65535, not \"" + text + "\"");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--timeout") {
            const std::string& text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600)
                throw UsageError("--timeout needs a number of seconds above 0, not \"" + text + "\"");
            options.timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
        } else if (arg == "-h" || arg == "--help") {
            options.command = "help";
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-' && options.command.empty()) {
            throw UsageError("unknown option " + arg);
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.operands.push_back(arg);
        }
    }
    if (options.host.has_value() != options.port.has_value())
        throw UsageError("--host and --port go together");
    return options;
}

// Waits for a completion called on another thread.
template <class T>
class Waiter {
public:
    std::function<void(T)> completion() {
        return [state = state_](T value) {
            std::lock_guard lock(state->mutex);
            if (state->done) return;
            state->done = true;
            state->promise.set_value(std::move(value));
        };
    }
    T get() {
        if (future_.wait_for(kCompletionBound) != std::future_status::ready)
            throw CommandError(failed, "no answer in time");
        return future_.get();
    }

private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::promise<T> promise;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<T> future_ = state_->promise.get_future();
};

// Hands out the browsers and keeps what they last said about themselves, so that finding
// nothing can be told apart from not being able to look.
class WatchedDiscovery final : public Discovery {
public:
    explicit WatchedDiscovery(DiscoveryPtr inner) : inner_(std::move(inner)) {}

    ServiceBrowserPtr makeBrowser(std::string type, std::string domain) override {
        return std::make_shared<Browser>(inner_->makeBrowser(std::move(type), std::move(domain)), problem_);
    }

    // Why browsing cannot run, from the last browser that waited or failed since none was ready.
    std::optional<DiscoveryError> problem() const {
        std::lock_guard lock(problem_->mutex);
        return problem_->error;
    }

private:
    struct Problem {
        mutable std::mutex mutex;
        std::optional<DiscoveryError> error;
    };

    class Browser final : public ServiceBrowser {
    public:
        Browser(ServiceBrowserPtr inner, std::shared_ptr<Problem> problem)
            : inner_(std::move(inner)), problem_(std::move(problem)) {}
        const std::string& type() const override { return inner_->type(); }
        void start(ExecutorPtr executor, StateHandler onState, ResultsHandler onResults) override {
            inner_->start(std::move(executor),
                          [problem = problem_, onState](const BrowseStatus& status) {
                              {
                                  std::lock_guard lock(problem->mutex);
                                  if (status.state == BrowseState::ready) problem->error.reset();
                                  if (status.error && status.state != BrowseState::cancelled) problem->error = status.error;
                              }
                              if (onState) onState(status);
                          },
                          std::move(onResults));
        }
        void cancel() override { inner_->cancel(); }

    private:
        ServiceBrowserPtr inner_;
        std::shared_ptr<Problem> problem_;
    };

    DiscoveryPtr inner_;
    std::shared_ptr<Problem> problem_ = std::make_shared<Problem>();
};

// Runs `work` on the loop and waits for it.
template <class Work>
void onLoop(const MainLoopPtr& loop, Work work) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    auto future = task->get_future();
    loop->post([task] { (*task)(); });
    future.get();
}

struct Identity {
    std::string deviceID;
    std::string deviceName;
};

std::string newDeviceID() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    const char* hex = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
        int d = digit(random);
        if (i == 12) d = 4;                  // version 4
        if (i == 16) d = 8 | (d & 3);        // variant 10xx
        id += hex[d];
    }
    return id;
}

std::string defaultDeviceName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "brevanto-phone";
    return std::string("brevanto-phone on ") + host;
}

std::optional<Identity> readIdentity(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(in);
        Identity identity{json.at("deviceID").get<std::string>(), json.at("deviceName").get<std::string>()};
        if (identity.deviceID.empty()) return std::nullopt;
        return identity;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The phone's id and name; made and kept at the first pairing.
Identity loadOrMakeIdentity(const std::filesystem::path& file) {
    if (auto identity = readIdentity(file)) return *identity;
    Identity identity{newDeviceID(), defaultDeviceName()};
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    const auto temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << nlohmann::json{{"deviceID", identity.deviceID}, {"deviceName", identity.deviceName}}.dump() << '\n';
        if (!out) throw CommandError(failed, "could not write " + temporary);
    }
    std::filesystem::rename(temporary, file, error);
    if (error) throw CommandError(failed, "could not write " + file.string() + ": " + error.message());
    return identity;
}

class Tool {
public:
    Tool(Options options, Environment& environment) : options_(std::move(options)), env_(environment) {}

    int run() {
        const std::string& command = options_.command;
        if (command == "help") {
            *env_.out << usageText();
            return ok;
        }
        if (command == "discover") return discover();
        if (command == "pair") return pair();
        if (command == "send") return send();
        if (command == "watch") return watch();
        if (command.empty()) throw UsageError("no command given");
        throw UsageError("unknown command \"" + command + "\"");
    }

private:
    std::shared_ptr<HelperBrowser> startBrowser() {
        discovery_ = std::make_shared<WatchedDiscovery>(env_.discovery ? env_.discovery : AvahiBrowser::create());
        auto browser = HelperBrowser::create(env_.loop, false, discovery_);
        browser->setLog([](const std::string&) {});
        browserQueue_ = SerialQueue::create("brevanto.browser");
        browser->start(browserQueue_);
        return browser;
    }

    // Looks until `match` finds a service or the time-out passes.
    std::optional<HelperBrowser::Found> look(const std::function<bool(const HelperBrowser::Found&)>& match,
                                             Duration timeout) {
        auto browser = startBrowser();
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!*env_.interrupted) {
            for (const auto& found : browser->allFound())
                if (match(found)) return found;
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    DiscoveredEndpoint given() const { return DiscoveredEndpoint{std::nullopt, *options_.host, *options_.port}; }

    // Nothing was found: when browsing could not run, say why and how to go on without it.
    CommandError nothingFound(const std::string& text) const {
        const auto problem = discovery_ ? discovery_->problem() : std::nullopt;
        if (!problem) return CommandError(noHelper, text);
        const bool pairing = options_.command == "pair";
        return CommandError(noHelper, "discovery is unavailable (Avahi: " + problem->text +
                                          "); give the helper's address instead: --host HOST --port PORT, with the " +
                                          (pairing ? "pairing" : "control") +
                                          " port from the helper's log (\"[server] " + (pairing ? "pairing" : "control") +
                                          " listener ready on port PORT\")");
    }

    int discover() {
        if (!options_.operands.empty()) throw UsageError("discover takes no operands");
        auto browser = startBrowser();
        const auto end = std::chrono::steady_clock::now() + std::min<Duration>(options_.timeout, 3s);
        while (!*env_.interrupted && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        const auto all = browser->allFound();
        browser->stop();
        if (all.empty()) throw nothingFound("no helper found");
        for (const auto& found : all) {
            const bool pairing = found.type.rfind(BrevantoService::pairingType, 0) == 0;
            *env_.out << found.name << '\t' << (pairing ? "pairing" : "control") << '\t'
                      << found.helperID.value_or("-") << '\t' << found.endpoint.host << ':' << found.endpoint.port
                      << '\n';
        }
        return ok;
    }

    int pair() {
        if (options_.operands.size() > 1) throw UsageError("pair takes at most one helper name or id");
        const std::optional<std::string> wanted =
            options_.operands.empty() ? std::nullopt : std::optional(options_.operands.front());
        DiscoveredEndpoint endpoint;
        if (options_.host) {
            endpoint = given();
        } else {
            auto found = look(
                [&](const HelperBrowser::Found& f) {
                    return f.type.rfind(BrevantoService::pairingType, 0) == 0 &&
                           (!wanted || f.name == *wanted || f.helperID == *wanted);
                },
                options_.timeout);
            if (!found) throw nothingFound(wanted ? "no helper named " + *wanted + " found" : "no helper found");
            endpoint = found->endpoint;
        }

        const Identity identity = loadOrMakeIdentity(env_.identityFile);
        std::shared_ptr<PairingClient> client;
        onLoop(env_.loop, [&] {
            client = PairingClient::create(env_.loop, endpoint, identity.deviceID, identity.deviceName, false);
        });
        struct Closer {
            MainLoopPtr loop;
            std::shared_ptr<PairingClient>& client;
            ~Closer() {
                onLoop(loop, [this] {
                    client->cancel();
                    client.reset();
                });
            }
        } closer{env_.loop, client};

        Waiter<Result<std::string>> connected;
        onLoop(env_.loop, [&] { client->connect(connected.completion()); });
        const auto name = connected.get();
        if (!name) throw pairingFailure(name.error());

        *env_.err << "Pairing with " << name.value() << ". Type the code the helper shows: " << std::flush;
        std::string code;
        if (!std::getline(*env_.in, code)) throw CommandError(failed, "no code typed");

        Waiter<Result<PairingResult>> confirmed;
        onLoop(env_.loop, [&] { client->confirm(code, confirmed.completion()); });
        const auto result = confirmed.get();
        if (!result) throw pairingFailure(result.error());

        const PairingResult& paired = result.value();
        try {
            PairedMacStore(keys()).save(PairedMac{paired.peerID, paired.peerName, paired.key.copyBytes()});
        } catch (const std::exception& error) {
            throw CommandError(failed, std::string("paired, but the key could not be stored: ") + error.what());
        }
        *env_.err << "Paired with " << paired.peerName << ".\n";
        return ok;
    }

    static CommandError pairingFailure(const ClientError& error) {
        if (const PairingError* pairing = error.pairingError()) {
            switch (pairing->kind()) {
                case PairingError::Kind::wrongCode:
                    return CommandError(wrongCode, "wrong code");
                case PairingError::Kind::rejected:
                    if (pairing->reason() == "declined") return CommandError(declined, "declined on the helper");
                    if (pairing->reason() == "busy")
                        return CommandError(failed, "the helper is pairing with another phone; try again later");
                    if (pairing->reason() == "tooManyAttempts")
                        return CommandError(failed, "the helper refuses pairing for now after too many attempts");
                    if (pairing->reason() == "expired") return CommandError(failed, "the pairing took too long");
                    return CommandError(failed, "the helper refused pairing: " + pairing->reason());
                default:
                    return CommandError(failed, std::string("pairing failed: ") + pairing->what());
            }
        }
        return linkFailure(error);
    }

    static CommandError linkFailure(const ClientError& error) {
        if (error.is(ChannelError::timeout)) return CommandError(unreachable, "helper unreachable: no answer in time");
        if (error.is(ChannelError::closed)) return CommandError(unreachable, "helper unreachable: it closed the connection");
        return CommandError(unreachable, "helper unreachable: " + error.description());
    }

    std::shared_ptr<SecretStore> keys() {
        if (!env_.keys) env_.keys = std::make_shared<KeychainStore>(std::string(PairedMacStore::defaultService));
        return env_.keys;
    }

    // Connects to the paired helper and says hello.
    std::shared_ptr<ControlClient> connectPaired() {
        const auto identity = readIdentity(env_.identityFile);
        std::optional<PairedMac> mac;
        try {
            mac = PairedMacStore(keys()).load();
        } catch (const std::exception& error) {
            throw CommandError(notPaired, std::string("not paired: the key could not be read: ") + error.what());
        }
        if (!identity || !mac) throw CommandError(notPaired, "not paired: run brevanto-phone pair first");

        DiscoveredEndpoint endpoint;
        if (options_.host) {
            endpoint = given();
        } else {
            auto found = look(
                [&](const HelperBrowser::Found& f) {
                    return f.type.rfind(BrevantoService::controlType, 0) == 0 && f.helperID == mac->helperID;
                },
                options_.timeout);
            if (!found) throw nothingFound("no helper found: " + mac->helperName + " is not on the network");
            endpoint = found->endpoint;
        }

        auto client = ControlClient::create(env_.loop, endpoint, identity->deviceID, mac->symmetricKey(),
                                            TLSVariant::tls12EcdhePsk, false);
        Waiter<Result<void>> connected;
        client->connect(connected.completion());
        const auto up = connected.get();
        if (!up) {
            const LinkError* link = up.error().linkError();
            // The TCP connection stood but TLS did not: the helper does not know this key.
            if (link != nullptr && link->code() && std::string(link->code().category().name()).find("ssl") != std::string::npos)
                throw CommandError(notPaired, "not paired: the helper did not accept this phone's key; pair again");
            throw linkFailure(up.error());
        }
        const auto welcome = request(*client, msg::hello{identity->deviceID, identity->deviceName});
        if (!welcome.is<msg::welcome>()) {
            client->close();
            throw CommandError(failed, "the helper did not welcome this phone: " + encodeMessage(welcome));
        }
        return client;
    }

    Message request(ControlClient& client, Message message) {
        Waiter<Result<ControlClient::Reply>> replied;
        client.request(std::move(message), options_.timeout, replied.completion());
        auto reply = replied.get();
        if (!reply) throw linkFailure(reply.error());
        return reply.value().message;
    }

    static Message parseRequest(const std::string& text) {
        Message message = [&] {
            try {
                return decodeMessage(text);
            } catch (const std::exception& error) {
                throw UsageError("not a request: " + std::string(error.what()));
            }
        }();
        if (!message.isRequest())
            throw UsageError("not a request: \"" + std::string(message.name()) + "\" is sent by the helper");
        return message;
    }

    int send() {
        if (options_.operands.size() != 1) throw UsageError("send takes one request, as JSON");
        Message message = parseRequest(options_.operands.front());
        auto client = connectPaired();
        const Message reply = request(*client, std::move(message));
        client->close();
        *env_.out << encodeMessage(reply) << '\n' << std::flush;
        return reply.is<msg::failure>() ? failed : ok;
    }

    int watch() {
        std::vector<Message> requests;
        for (const auto& text : options_.operands) requests.push_back(parseRequest(text));
        auto client = connectPaired();

        auto printed = std::make_shared<std::mutex>();
        auto closed = std::make_shared<std::atomic<bool>>(false);
        std::ostream* out = env_.out;
        client->setOnPush([printed, out](const Message& push) {
            std::lock_guard lock(*printed);
            *out << encodeMessage(push) << '\n' << std::flush;
        });
        client->setOnClose([closed](OptionalError) { *closed = true; });
        for (auto& message : requests) {
            const Message reply = request(*client, std::move(message));
            if (reply.is<msg::failure>()) {
                client->close();
                throw CommandError(failed, "the helper refused " + encodeMessage(reply));
            }
        }
        while (!*env_.interrupted && !*closed) std::this_thread::sleep_for(20ms);
        if (*closed) throw CommandError(unreachable, "helper unreachable: it closed the connection");
        client->setOnClose(nullptr);
        client->close();
        return ok;
    }

    Options options_;
    Environment& env_;
    std::shared_ptr<WatchedDiscovery> discovery_;
    std::shared_ptr<SerialQueue> browserQueue_;
};

}  // namespace

std::filesystem::path defaultIdentityFile() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = ".";
    }
    return base / "brevanto-phone" / "phone.json";
}

std::string usageText() {
    return "usage: brevanto-phone [--host HOST --port PORT] [--timeout SECONDS] COMMAND\n"
           "  discover               list the helpers seen on the local network\n"
           "  pair [HELPER]          pair with a helper (by name or id); type the code it shows\n"
           "  send REQUEST-JSON      send one request and print the reply as JSON\n"
           "  watch [REQUEST-JSON]   send the requests, then print pushes as JSON lines until Ctrl+C\n"
           "--host and --port skip discovery: the pairing port for pair, the control port otherwise.\n"
           "Exit codes: 0 done, 1 failed or refused, 2 usage, 3 no helper found, 4 wrong code,\n"
           "5 declined, 6 not paired, 7 helper unreachable.\n";
}

int run(const std::vector<std::string>& args, Environment& environment) {
    try {
        Tool tool(parse(args), environment);
        return tool.run();
    } catch (const UsageError& error) {
        *environment.err << "brevanto-phone: " << error.what() << '\n' << usageText();
        return usage;
    } catch (const CommandError& error) {
        *environment.err << "brevanto-phone: " << error.what() << '\n';
        return error.exit;
    } catch (const std::exception& error) {
        *environment.err << "brevanto-phone: " << error.what() << '\n';
        return failed;
    }
}

}  // namespace brevanto::phonetool
