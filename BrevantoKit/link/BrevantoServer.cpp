/*
 * Runs two listeners, one for pairing over plain parameters and one for control connections that
 * need a preshared key, and advertises both when configured to. start() opens the control listener
 * and, if wanted, the pairing one; setPairingWanted(), updateKeys() and stop() change them later.
 * A listener is first tried on the port its kind had last, and it passes its state and new
 * connections on through weak references to the server. lock_ guards the keys and the channel
 * maps, callbacksLock_ the owner's handlers, and both are released before a handler or a channel
 * is called.
 */
#include "link/BrevantoServer.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <utility>

#include "link/MessageChannel.h"
#include "link/NetworkListener.h"
#include "link/NetworkThread.h"
#include "link/PairingState.h"
#include "runtime/SerialQueue.h"
#include "wire/BrevantoService.h"

namespace brevanto {

namespace {

const char* labelOf(bool pairing) { return pairing ? "pairing" : "control"; }

// The clock holds the queue weakly, so a log limiter does not keep the queue alive. Once the queue
// is gone, the time is a default TimePoint.
LogRateLimit::Now clockOf(const ExecutorPtr& queue) {
    return [weak = std::weak_ptr<Executor>(queue)] {
        auto queue = weak.lock();
        return queue ? queue->now() : TimePoint{};
    };
}

std::shared_ptr<LogRateLimit> unauthenticatedLog(const char* area, const char* subject, const ExecutorPtr& queue) {
    return std::make_shared<LogRateLimit>(area, subject, BrevantoServer::kUnauthenticatedLogBurst,
                                          BrevantoServer::kUnauthenticatedLogInterval, clockOf(queue));
}

BackgroundPoolPtr sharedPool() {
    // Never destroyed: its threads must not be torn down at exit.
    static auto* pool = new BackgroundPoolPtr(std::make_shared<ThreadPool>(4, "brevanto.server.tasks"));
    return *pool;
}

}  // namespace

std::shared_ptr<BrevantoServer> BrevantoServer::create(Config config, std::vector<PresharedKey> keys,
                                                       Environment environment) {
    return std::make_shared<BrevantoServer>(std::move(config), std::move(keys), std::move(environment));
}

// Members are initialized in the order the class declares them, and this list depends on it:
// controlQueue_ copies environment.queue before queue_ moves it away, the two rate limits take
// their clock from queue_, and the last ports start from config_.
BrevantoServer::BrevantoServer(Config config, std::vector<PresharedKey> keys, Environment environment)
    : config_(std::move(config)),
      // Given a queue (tests on virtual time), control connections run there too.
      controlQueue_(environment.controlQueue ? std::move(environment.controlQueue)
                    : environment.queue      ? environment.queue
                                             : NetworkThread::shared().executor()),
      queue_(environment.queue ? std::move(environment.queue) : SerialQueue::create("brevanto.server")),
      makeListener_(environment.makeListener ? std::move(environment.makeListener) : NetworkListener::factory()),
      advertiser_(std::move(environment.advertiser)),
      pool_(environment.pool ? std::move(environment.pool) : sharedPool()),
      handshakeLog_(unauthenticatedLog("[control]", "connections that did not finish their handshake", queue_)),
      pairingLog_(unauthenticatedLog("[pairing]", "pairing connections", queue_)),
      keys_(std::move(keys)),
      lastPairingPort_(config_.pairingPort),
      lastControlPort_(config_.controlPort),
      log_([](const std::string&) {}) {}

BrevantoServer::~BrevantoServer() = default;

// MARK: callbacks

void BrevantoServer::setLog(LogHandler log) {
    std::lock_guard guard(callbacksLock_);
    // An empty handler becomes one that does nothing, so the result of logHandler() can be called
    // without a test.
    log_ = log ? std::move(log) : LogHandler([](const std::string&) {});
}
void BrevantoServer::setOnPairingRequest(PairingRequestHandler handler) {
    std::lock_guard guard(callbacksLock_);
    onPairingRequest_ = std::move(handler);
}
void BrevantoServer::setOnPaired(PairedHandler handler) {
    std::lock_guard guard(callbacksLock_);
    onPaired_ = std::move(handler);
}
void BrevantoServer::setStorePaired(StorePairedHandler handler) {
    std::lock_guard guard(callbacksLock_);
    storePaired_ = std::move(handler);
}
void BrevantoServer::setHandler(RequestHandler handler, bool returnsAtOnce) {
    std::lock_guard guard(callbacksLock_);
    // Held by shared pointer: requestHandler() hands out a reference instead of copying the
    // function, and a caller still using the old handler keeps it alive after a replacement.
    handler_ = handler ? std::make_shared<const RequestHandler>(std::move(handler)) : nullptr;
    handlerReturnsAtOnce_ = returnsAtOnce;
}
void BrevantoServer::setOnClientClosed(ClientClosedHandler handler) {
    std::lock_guard guard(callbacksLock_);
    onClientClosed_ = std::move(handler);
}

void BrevantoServer::setOnListening(ListeningHandler handler) {
    std::lock_guard guard(callbacksLock_);
    onListening_ = std::move(handler);
}

// Returns a copy, so that the handler runs without callbacksLock_ held and may itself set a
// handler.
BrevantoServer::LogHandler BrevantoServer::logHandler() const {
    std::lock_guard guard(callbacksLock_);
    return log_;
}
BrevantoServer::PairingRequestHandler BrevantoServer::pairingRequestHandler() const {
    std::lock_guard guard(callbacksLock_);
    return onPairingRequest_;
}
BrevantoServer::PairedHandler BrevantoServer::pairedHandler() const {
    std::lock_guard guard(callbacksLock_);
    return onPaired_;
}
BrevantoServer::StorePairedHandler BrevantoServer::storePairedHandler() const {
    std::lock_guard guard(callbacksLock_);
    return storePaired_;
}
std::shared_ptr<const BrevantoServer::RequestHandler> BrevantoServer::requestHandler(bool* returnsAtOnce) const {
    std::lock_guard guard(callbacksLock_);
    if (returnsAtOnce) *returnsAtOnce = handlerReturnsAtOnce_;
    return handler_;
}
BrevantoServer::ClientClosedHandler BrevantoServer::clientClosedHandler() const {
    std::lock_guard guard(callbacksLock_);
    return onClientClosed_;
}
BrevantoServer::ListeningHandler BrevantoServer::listeningHandler() const {
    std::lock_guard guard(callbacksLock_);
    return onListening_;
}

void BrevantoServer::setOnUnknownIdentity(UnknownIdentityHandler handler) {
    std::lock_guard guard(callbacksLock_);
    onUnknownIdentity_ = std::move(handler);
}

BrevantoServer::UnknownIdentityHandler BrevantoServer::unknownIdentityHandler() const {
    std::lock_guard guard(callbacksLock_);
    return onUnknownIdentity_;
}

// MARK: ports and TXT

std::optional<std::uint16_t> BrevantoServer::pairingPort() const {
    const auto port = pairingPort_.load();
    // A negative value means no port; setPairingWanted() stores -1 when pairing is turned off.
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> BrevantoServer::controlPort() const {
    const auto port = controlPort_.load();
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

TxtRecord BrevantoServer::txtRecord() const {
    TxtRecord record{{"id", config_.helperID}, {"v", std::to_string(BrevantoService::version)}};
    // A configured entry replaces one with the same key in place; otherwise it is appended. With
    // v=7 and x=1 configured, the record is id, v=7, x=1. A key configured twice ends with its
    // later value.
    for (const auto& [key, value] : config_.txt) {
        bool replaced = false;
        for (auto& entry : record) {
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) record.emplace_back(key, value);
    }
    return record;
}

// MARK: listeners

ListenerPtr BrevantoServer::makeListenerOnLastPort(ListenerKind kind, TransportParameters parameters) {
    // A reference to the member for this kind, so the assignment at the end sets the port that the
    // next listener of this kind asks for.
    std::uint16_t& last = kind == ListenerKind::pairing ? lastPairingPort_ : lastControlPort_;
    parameters.port = last;
    ListenerPtr listener;
    try {
        listener = makeListener_(parameters);
    } catch (const std::exception& error) {
        if (parameters.port == 0) throw;
        // Someone else has it now: a new port, which users of a fixed address must look up again.
        logHandler()(std::string("[server] ") + labelOf(kind == ListenerKind::pairing) + " port " +
                     std::to_string(parameters.port) + " not available (" + error.what() + "), taking another");
        parameters.port = 0;
        listener = makeListener_(parameters);
    }
    // Say 5000 was configured but taken, and the second try got 49200: 49200 is remembered, and
    // the next restart asks for it. An absent or zero port leaves the old value.
    if (const auto port = listener->port(); port && *port != 0) last = *port;
    return listener;
}

ListenerPtr BrevantoServer::startListener(ListenerKind kind, TransportParameters parameters) {
    const bool pairing = kind == ListenerKind::pairing;
    ListenerPtr listener = makeListenerOnLastPort(kind, std::move(parameters));  // throws; nothing has changed yet
    const LogHandler log = logHandler();
    const std::uint16_t port = listener->port().value_or(0);
    // The server keeps its listeners, so handlers with a strong reference would form a cycle.
    // weak_from_this() needs the server to be owned by a shared_ptr, as create() makes it.
    std::weak_ptr<BrevantoServer> weak = weak_from_this();

    listener->setStateHandler([weak, kind, port, log](const ListenerState& state) {
        if (auto self = weak.lock()) self->handleListenerState(state, kind, port, log);
    });
    if (pairing) {
        listener->setNewConnectionHandler([weak](ConnectionPtr connection) {
            if (auto self = weak.lock()) self->acceptPairingConnection(std::move(connection));
        });
    } else {
        listener->setNewConnectionHandler([weak](ConnectionPtr connection) {
            if (auto self = weak.lock()) self->acceptControlConnection(std::move(connection));
        });
    }
    // Started last, with both handlers in place, so no early state or connection is missed.
    listener->start(queue_);
    return listener;
}

// Called whenever a listener of this kind has been made. The slot holds the running advertisement:
// if empty, a new service is registered; if filled, it is given the new port.
void BrevantoServer::advertise(ListenerKind kind, std::uint16_t port, const LogHandler& log) {
    const bool pairing = kind == ListenerKind::pairing;
    auto& slot = pairing ? pairingAdvertisement_ : controlAdvertisement_;
    if (!config_.advertise || !advertiser_) {
        slot.reset();
        return;
    }
    if (slot) {
        // The same service on the listener's new port: withdrawn there, registered again here.
        slot->update(port);
        return;
    }
    ServiceRegistration registration;
    registration.name = config_.helperName;
    registration.type = std::string(pairing ? BrevantoService::pairingType : BrevantoService::controlType);
    registration.port = port;
    registration.txt = txtRecord();
    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    slot = advertiser_->advertise(std::move(registration), queue_, [weak, pairing, log](const AdvertiseEvent& event) {
        if (!weak.lock()) return;
        log(std::string("[server] ") + labelOf(pairing) + " bonjour: " + logSafe(event.description()));
    });
}

// The port was fixed when startListener() made the listener, so an event names its own listener's
// port even after a successor has started.
void BrevantoServer::handleListenerState(const ListenerState& state, ListenerKind kind, std::uint16_t port,
                                         const LogHandler& log) {
    const bool pairing = kind == ListenerKind::pairing;
    const std::string label = labelOf(pairing);
    switch (state.kind) {
        case ListenerState::Kind::waiting:
            log("[server] " + label + " listener waiting: " + describeError(state.error));
            break;
        case ListenerState::Kind::failed:
            log("[server] " + label + " listener failed: " + describeError(state.error));
            break;
        // The port is published before the handler is called, so a handler that asks pairingPort()
        // or controlPort() gets the new one.
        case ListenerState::Kind::ready:
            (pairing ? pairingPort_ : controlPort_).store(port);
            log("[server] " + label + " listener ready on port " + std::to_string(port));
            if (auto listening = listeningHandler()) listening(kind, port);
            break;
        case ListenerState::Kind::setup:
        case ListenerState::Kind::cancelled:
            break;
    }
}

void BrevantoServer::startPairingListener() {
    ListenerPtr listener = startListener(ListenerKind::pairing, Transport::plainParameters(config_.peerToPeer));
    pairingListener_ = listener;
    advertise(ListenerKind::pairing, listener->port().value_or(0), logHandler());
}

void BrevantoServer::startControlListener() {
    std::vector<PresharedKey> keys;
    {
        std::lock_guard guard(lock_);
        // Copied so that no lock is held while the listener is made, and keys_ stays intact for
        // the next restart.
        keys = keys_;
    }
    if (keys.empty()) {
        // Nobody can complete a handshake with a fresh random key, but the listener
        // starts and the service stays advertised.
        keys.push_back(PresharedKey{"none", SymmetricKey::random(32)});
    }
    ListenerPtr listener =
        startListener(ListenerKind::control, Transport::parameters(std::move(keys), config_.variant, config_.peerToPeer));
    controlListener_ = listener;
    advertise(ListenerKind::control, listener->port().value_or(0), logHandler());
}

// MARK: owner's operations

void BrevantoServer::start() {
    bool wanted;
    {
        std::lock_guard guard(lock_);
        wanted = pairingWanted_;
    }
    if (wanted) startPairingListener();
    startControlListener();
}

void BrevantoServer::setPairingWanted(bool wanted) {
    bool old;
    {
        std::lock_guard guard(lock_);
        old = pairingWanted_;
        pairingWanted_ = wanted;
    }
    // Without a control listener only the wish is stored; start() reads it later.
    if (old == wanted || !controlListener_) return;

    if (wanted) {
        startPairingListener();
        logHandler()("[server] pairing on");
        return;
    }

    std::vector<PairingEntry> taken;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock and dealt with after it, so neither the owner's callback nor a
        // channel's close handling runs with lock_ held.
        for (auto& [key, entry] : pairingChannels_) taken.push_back(std::move(entry));
        pairingChannels_.clear();
    }
    if (pairingListener_) {
        pairingListener_->cancel();
        pairingListener_.reset();
    }
    if (pairingAdvertisement_) {
        pairingAdvertisement_->withdraw();
        pairingAdvertisement_.reset();
    }
    pairingPort_.store(-1);
    if (!taken.empty()) {
        if (auto callback = pairingRequestHandler()) callback(std::nullopt);
        // Closed on the queue: their close handling changes PairingState, which only
        // the queue touches.
        queue_->post([taken = std::move(taken)] {
            for (const auto& entry : taken) entry.channel->close();
        });
    }
    logHandler()("[server] pairing off");
}

// Swaps the control listener for one with the new keys. The keys are stored first because
// startControlListener() reads them from keys_, and the old listener is cancelled first because
// the new one asks for the same port. Channels already open are not touched here;
// closeAllControlChannels() is the call for those.
void BrevantoServer::updateKeys(std::vector<PresharedKey> keys) {
    {
        std::lock_guard guard(lock_);
        keys_ = std::move(keys);
    }
    if (controlListener_) controlListener_->cancel();
    try {
        startControlListener();
    } catch (...) {
        // The cancelled listener stays in the field; its service is gone with it.
        if (controlAdvertisement_) {
            controlAdvertisement_->withdraw();
            controlAdvertisement_.reset();
        }
        throw;
    }
}

void BrevantoServer::stop() {
    std::vector<PairingEntry> pairing;
    std::vector<std::shared_ptr<MessageChannel>> control;
    {
        // Channels and identities go in one locked step, so another thread that takes lock_ sees
        // either all of them or none.
        std::lock_guard guard(lock_);
        for (auto& [key, entry] : pairingChannels_) pairing.push_back(std::move(entry));
        for (auto& [client, channel] : controlChannels_) control.push_back(std::move(channel));
        pairingChannels_.clear();
        controlChannels_.clear();
        controlIdentities_.clear();
    }
    if (pairingListener_) pairingListener_->cancel();
    if (controlListener_) controlListener_->cancel();
    for (auto* slot : {&pairingAdvertisement_, &controlAdvertisement_}) {
        if (*slot) {
            (*slot)->withdraw();
            slot->reset();
        }
    }
    if (!pairing.empty()) {
        // The job owns the entries, so the channels live until they are closed although the map no
        // longer holds them.
        queue_->post([pairing = std::move(pairing)] {
            for (const auto& entry : pairing) entry.channel->close();
        });
    }
    closeOnTheirQueues(std::move(control));
}

void BrevantoServer::closeAllControlChannels() {
    std::vector<std::shared_ptr<MessageChannel>> control;
    {
        std::lock_guard guard(lock_);
        // Copied rather than moved: unlike in stop(), the entries stay in the map.
        for (const auto& [client, channel] : controlChannels_) control.push_back(channel);
    }
    closeOnTheirQueues(std::move(control));
}

// MARK: texts

std::string BrevantoServer::addressOf(std::string_view endpoint) {
    // Bracketed form: "[x]:80" has its closing bracket at index 2, so one character from index 1
    // gives x. With no closing bracket, everything after the opening one is returned.
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find(']');
        return std::string(endpoint.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // "host:80" is cut at index 4. Without a colon rfind gives npos, and substr then returns the
    // whole text.
    const auto colon = endpoint.rfind(':');
    return std::string(endpoint.substr(0, colon));
}

// The steps depend on their order: characters dropped first do not use up the 40, and trimming
// after the cut removes a blank that the cut left at the end. So 39 letters, a blank and more text
// give the 39 letters. Leading blanks do count, so 10 blanks and 50 letters give 30 letters.
std::string BrevantoServer::cleanDeviceName(std::string_view name) {
    // 1. Drop separators, controls, format characters, surrogates, private use and unassigned.
    icu::UnicodeString kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // Reads one code point and moves i past it, which is why the loop has no step of its own.
        // Ill-formed bytes give a negative c but still advance i, so the loop ends.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;  // not UTF-8
        switch (u_charType(c)) {
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
                continue;
            default:
                kept.append(c);
        }
    }

    // 2. The first 40 characters (grapheme clusters).
    std::vector<icu::UnicodeString> characters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && breaks) {
        breaks->setText(kept);
        std::int32_t start = breaks->first();
        // Two neighbouring boundaries enclose one character. An e followed by a combining accent
        // has boundaries 0 and 2, so both code units stay together and count once.
        for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE && characters.size() < 40;
             start = end, end = breaks->next()) {
            characters.push_back(icu::UnicodeString(kept, start, end - start));
        }
    } else {
        // Without a break iterator, single code points are counted instead. moveIndex32 steps over
        // surrogate pairs, so an emoji of two code units moves i from 0 to 2 and is not split.
        for (std::int32_t i = 0; i < kept.length() && characters.size() < 40; i = kept.moveIndex32(i, 1)) {
            characters.push_back(icu::UnicodeString(kept.char32At(i)));
        }
    }

    // 3. Trim blanks (space separators; tabs went in step 1) from both ends.
    auto isBlank = [](const icu::UnicodeString& character) {
        // A space carrying a combining mark has two code points and is kept.
        return character.countChar32() == 1 && u_charType(character.char32At(0)) == U_SPACE_SEPARATOR;
    };
    std::size_t first = 0;
    // last is one past the end. For three blanks, first climbs to 3 and meets it, so the second
    // loop does not run.
    std::size_t last = characters.size();
    while (first < last && isBlank(characters[first])) ++first;
    while (last > first && isBlank(characters[last - 1])) --last;

    // 4. Nothing left: the default name.
    if (first == last) return "iPhone";
    icu::UnicodeString result;
    for (std::size_t i = first; i < last; ++i) result.append(characters[i]);
    std::string out;
    result.toUTF8String(out);
    return out;
}


}  // namespace brevanto
