/*
 * Registers services with the Avahi daemon and reports what becomes of them. advertise() makes one
 * AvahiService per registration and adds it to the session as a listener; the handle it returns
 * passes updates and withdrawals through the session's run(), which keeps the service's working
 * state on the poll thread. Client and entry group states drive registering, renaming and removal
 * there. Only the registration is shared with other threads, under a mutex, and events leave as
 * jobs on the owner's executor.
 */
#include "link/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <mutex>

#include "link/AvahiSession.h"

namespace brevanto {

namespace {

void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);

// One advertised service: one entry group. Lives on the poll thread, apart from the
// copy of its registration that other threads may read.
class AvahiService final : public AvahiSession::Listener {
public:
    AvahiService(AvahiSession* session, ServiceRegistration reg, ExecutorPtr executor, AdvertiseHandler onEvent)
        : session_(session), reg_(std::move(reg)), executor_(std::move(executor)), onEvent_(std::move(onEvent)) {}

    // Returns a copy, because the poll thread may change the name or port as soon as the lock is
    // released.
    ServiceRegistration current() const {
        std::lock_guard lock(regMutex_);
        return reg_;
    }

    void clientRunning(AvahiClient* client) override {
        client_ = client;
        registerNow();
    }
    void clientRegistering() override {
        // The host name is being established again; our records wait for it.
        if (!group_) return;
        // The reset empties the group but keeps it, so the next clientRunning() can fill the same
        // group again.
        reportRemoved();
        avahi_entry_group_reset(group_);
    }
    void clientLost(int) override {
        reportRemoved();
        group_ = nullptr;  // freed with the client
        client_ = nullptr;
    }

    void updatePort(std::uint16_t port) {
        if (withdrawn_) return;
        // Reported before the port changes, so that the removed event still carries the old port.
        reportRemoved();
        {
            std::lock_guard lock(regMutex_);
            reg_.port = port;
        }
        // registerNow() leaves a group with entries alone, so the old ones must go first. With no
        // running client the new port is only stored, and clientRunning() registers it later.
        if (group_) avahi_entry_group_reset(group_);
        registerNow();
    }

    void withdraw() {
        if (withdrawn_) return;
        // Set first, so that nothing registers again from here on. A second call, such as the one
        // from the handle's destructor, returns above.
        withdrawn_ = true;
        // Must come while onEvent_ is still set, or the last removed event would be lost.
        reportRemoved();
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
        // The handler may own what owns this session: let it go on its executor, never
        // on the poll thread.
        if (executor_) executor_->post([handler = std::move(onEvent_)] {});
        onEvent_ = nullptr;
        session_->removeListener(this);
    }

    void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
        // A callback that arrives while avahi_entry_group_new() is still running finds group_ null
        // and is ignored here.
        if (group != group_ || withdrawn_) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                if (!established_) {
                    established_ = true;
                    report(event(AdvertiseEvent::Kind::added));
                }
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Someone on the network has this name: take Avahi's alternative and go again.
                reportRemoved();
                // The removed event above names the old service; rename() then switches reg_ to
                // the new name, and the group must be empty before registerNow() will fill it.
                rename();
                avahi_entry_group_reset(group_);
                registerNow();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                // The failed event alone tells the owner that nothing is announced, so the flag is
                // cleared without a removed event.
                established_ = false;
                fail(avahi_client_errno(avahi_entry_group_get_client(group)));
                break;
            default:
                break;
        }
    }

private:
    // Fills and commits the group if the client runs and the group is empty; otherwise does
    // nothing. It can therefore be called on every change, and a registration made while the
    // daemon is away waits for clientRunning().
    void registerNow() {
        if (withdrawn_ || !client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group_) {
            group_ = avahi_entry_group_new(client_, groupCallback, this);
            if (!group_) {
                fail(avahi_client_errno(client_));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group_)) return;

        const ServiceRegistration reg = current();
        // Avahi writes the entries to the wire in the order they are added (its list holds
        // them newest first, and avahi-browse shows them in that reversed list order).
        AvahiStringList* txt = nullptr;
        for (auto it = reg.txt.begin(); it != reg.txt.end(); ++it) {
            // The value goes in with its length, so it may hold zero bytes; the key ends at its
            // first one.
            txt = avahi_string_list_add_pair_arbitrary(txt, it->first.c_str(),
                                                       reinterpret_cast<const uint8_t*>(it->second.data()),
                                                       it->second.size());
            if (!txt) {
                fail(AVAHI_ERR_NO_MEMORY);
                return;
            }
        }
        // Starts as a collision only so that the loop is entered.
        int result = AVAHI_ERR_COLLISION;
        // A name taken by another service on this machine is refused at once.
        for (int attempt = 0; attempt < 100 && result == AVAHI_ERR_COLLISION; ++attempt) {
            // Read again on each attempt, since rename() has changed the name. A null domain means
            // Avahi's default, and the null host means this machine's own name. If all 100
            // attempts collide, the collision is reported as a failure below.
            const ServiceRegistration now = current();
            result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), now.name.c_str(),
                now.type.c_str(), now.domain.empty() ? nullptr : now.domain.c_str(), nullptr, now.port, txt);
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                avahi_entry_group_reset(group_);
            }
        }
        avahi_string_list_free(txt);
        // Nothing is announced until the commit, and its success only means the daemon accepted
        // the entries; groupState() learns whether the name held. Avahi's error codes are
        // negative.
        if (result >= 0) result = avahi_entry_group_commit(group_);
        if (result < 0) {
            // Leaves the group empty, so that a later updatePort() or clientRunning() can try
            // again.
            avahi_entry_group_reset(group_);
            fail(result);
        }
    }

    void rename() {
        // Made before the name changes: the event's service carries the taken name and newName the
        // replacement.
        AdvertiseEvent e = event(AdvertiseEvent::Kind::collision);
        char* alternative = avahi_alternative_service_name(e.service.name.c_str());
        if (!alternative) return;
        {
            std::lock_guard lock(regMutex_);
            reg_.name = alternative;
        }
        e.newName = alternative;
        avahi_free(alternative);
        report(std::move(e));
    }

    // Posts removed only after an added, so callers need not check whether the service was
    // registered.
    void reportRemoved() {
        if (!established_) return;
        established_ = false;
        report(event(AdvertiseEvent::Kind::removed));
    }

    void fail(int error) {
        AdvertiseEvent e = event(AdvertiseEvent::Kind::failed);
        e.error = avahi_strerror(error);
        report(std::move(e));
    }

    AdvertiseEvent event(AdvertiseEvent::Kind kind) const {
        const ServiceRegistration reg = current();
        AdvertiseEvent e;
        e.kind = kind;
        e.service = ServiceEndpoint{reg.name, reg.type, reg.domain.empty() ? std::string("local.") : reg.domain};
        e.port = reg.port;
        return e;
    }

    void report(AdvertiseEvent e) const {
        if (!executor_ || !onEvent_) return;
        // The job holds its own copy of the handler, so events already posted still arrive after
        // withdraw() has let onEvent_ go.
        executor_->post([handler = onEvent_, e = std::move(e)] { handler(e); });
    }

    AvahiSession* session_;
    // Guards reg_ only; the other members that change are used on the poll thread alone.
    mutable std::mutex regMutex_;
    ServiceRegistration reg_;
    ExecutorPtr executor_;
    AdvertiseHandler onEvent_;

    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool established_ = false;
    bool withdrawn_ = false;
};

void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiService*>(self)->groupState(group, state);
}

// The owner's handle. Each job it passes to the session holds the service, so the service outlives
// the handle until its withdrawal has run.
class AvahiAdvertisement final : public Advertisement {
public:
    AvahiAdvertisement(std::shared_ptr<AvahiSession> session, std::shared_ptr<AvahiService> service)
        : session_(std::move(session)), service_(std::move(service)) {}
    ~AvahiAdvertisement() override { withdraw(); }

    void update(std::uint16_t port) override {
        session_->run([s = service_, port] { s->updatePort(port); });
    }
    void withdraw() override {
        session_->run([s = service_] { s->withdraw(); });
    }
    ServiceRegistration registration() const override { return service_->current(); }

private:
    // The service has only a plain pointer to the session; this reference keeps that pointer valid
    // while the handle lives.
    std::shared_ptr<AvahiSession> session_;
    std::shared_ptr<AvahiService> service_;
};

}  // namespace

std::shared_ptr<AvahiAdvertiser> AvahiAdvertiser::create(ExecutorPtr executor, ProblemHandler onUnavailable) {
    AvahiSession::ProblemHandler problem;
    // Without both an executor and a handler, the session gets an empty problem handler.
    if (executor && onUnavailable) {
        problem = [executor, onUnavailable](const std::string& text) {
            executor->post([onUnavailable, text] { onUnavailable(text); });
        };
    }
    return std::make_shared<AvahiAdvertiser>(AvahiSession::create(std::move(problem)));
}

AvahiAdvertiser::AvahiAdvertiser(std::shared_ptr<AvahiSession> session) : session_(std::move(session)) {}

AvahiAdvertiser::~AvahiAdvertiser() = default;

std::shared_ptr<Advertisement> AvahiAdvertiser::advertise(ServiceRegistration registration, ExecutorPtr executor,
                                                          AdvertiseHandler onEvent) {
    auto service =
        std::make_shared<AvahiService>(session_.get(), std::move(registration), std::move(executor), std::move(onEvent));
    // Handed over before the handle exists, so no update or withdrawal can be handed over ahead of
    // it.
    session_->run([session = session_.get(), service] { session->addListener(service); });
    return std::make_shared<AvahiAdvertisement>(session_, std::move(service));
}

}  // namespace brevanto
