#include "link/bonjour_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <unistd.h>

#include <optional>

#include "app/host_log.h"

namespace moravel::link {
namespace {

constexpr int reconnectMilliseconds = 5000;

}  // namespace

// Every member is touched on Avahi's poll thread, or under its lock.
struct BonjourAdvertiser::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* retry = nullptr;
    std::optional<Service> service;
    std::string publishedName;
    bool problemLogged = false;

    void logUnavailable(const std::string& reason) {
        if (problemLogged) return;
        problemLogged = true;
        app::hostLog("Bonjour advertising is off: " + reason);
    }

    void scheduleReconnect() {
        timeval when{};
        avahi_elapse_time(&when, reconnectMilliseconds, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        if (retry == nullptr)
            retry = api->timeout_new(api, &when, &Impl::retryFired, this);
        else
            api->timeout_update(retry, &when);
    }

    static void retryFired(AvahiTimeout*, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->dropClient();
        self->connect();
    }

    void connect() {
        int error = 0;
        // NO_FAIL keeps the client waiting for a daemon that is not there yet; only a missing
        // bus makes creation fail, and then we try again later.
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                             &Impl::clientChanged, this, &error);
        if (made == nullptr) {
            logUnavailable(avahi_strerror(error));
            scheduleReconnect();
            return;
        }
        client = made;
    }

    void dropClient() {
        group = nullptr;  // freed with its client
        if (client != nullptr) avahi_client_free(client);
        client = nullptr;
    }

    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // Also after the responder renamed the host: the record names the new name.
                self->client = changed;
                self->publish();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (self->group != nullptr) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->logUnavailable("the Avahi daemon is not running");
                break;
            case AVAHI_CLIENT_FAILURE: {
                self->logUnavailable(avahi_strerror(avahi_client_errno(changed)));
                // The daemon went away: the retry frees this client (never inside its own
                // callback) and waits for a daemon again.
                self->client = changed;
                self->scheduleReconnect();
                break;
            }
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (state == AVAHI_ENTRY_GROUP_COLLISION && group == self->group) self->renameAndPublish();
    }

    void renameAndPublish() {
        char* alternative = avahi_alternative_service_name(publishedName.c_str());
        publishedName = alternative;
        avahi_free(alternative);
        publish(false);
    }

    void publish(bool fresh = true) {
        if (client == nullptr || !service || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (fresh) publishedName = service->name;
        if (group == nullptr) {
            group = avahi_entry_group_new(client, &Impl::groupChanged, this);
            if (group == nullptr) return;
        } else {
            avahi_entry_group_reset(group);
        }
        AvahiStringList* txt = nullptr;
        // "host" names the host as the responder publishes it, which may have been renamed
        // after a conflict on the network.
        const char* published = avahi_client_get_host_name_fqdn(client);
        // The list grows at its head, so add in reverse to keep the record's order.
        for (auto it = service->txt.rbegin(); it != service->txt.rend(); ++it) {
            const bool host = it->first == "host" && published != nullptr && *published != '\0';
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), host ? published : it->second.c_str());
        }
        const char* domain =
            service->domain.empty() || service->domain == "local." ? nullptr : service->domain.c_str();
        int result = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), publishedName.c_str(),
            service->type.c_str(), domain, nullptr, service->port, txt);
        avahi_string_list_free(txt);
        if (result == AVAHI_ERR_COLLISION) return renameAndPublish();
        if (result < 0 || avahi_entry_group_commit(group) < 0)
            app::hostLog(std::string("Bonjour advertising failed: ") +
                         avahi_strerror(avahi_client_errno(client)));
    }
};

BonjourAdvertiser::BonjourAdvertiser() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (impl_->poll == nullptr) {
        impl_->logUnavailable("no poll loop");
        return;
    }
    avahi_threaded_poll_lock(impl_->poll);
    impl_->connect();
    avahi_threaded_poll_unlock(impl_->poll);
    avahi_threaded_poll_start(impl_->poll);
}

BonjourAdvertiser::~BonjourAdvertiser() {
    if (impl_->poll == nullptr) return;
    avahi_threaded_poll_stop(impl_->poll);
    impl_->dropClient();
    avahi_threaded_poll_free(impl_->poll);
}

void BonjourAdvertiser::advertise(Service service) {
    if (impl_->poll == nullptr) return;
    avahi_threaded_poll_lock(impl_->poll);
    if (impl_->service != service) {
        impl_->service = std::move(service);
        impl_->publish();
    }
    avahi_threaded_poll_unlock(impl_->poll);
}

void BonjourAdvertiser::withdraw() {
    if (impl_->poll == nullptr) return;
    avahi_threaded_poll_lock(impl_->poll);
    impl_->service.reset();
    if (impl_->group != nullptr) avahi_entry_group_reset(impl_->group);
    avahi_threaded_poll_unlock(impl_->poll);
}

std::string localHostName() {
    char name[256] = {};
    std::string label;
    if (gethostname(name, sizeof name - 1) == 0) {
        label = name;
        if (auto dot = label.find('.'); dot != std::string::npos) label.resize(dot);
    }
    if (label.empty()) label = "localhost";
    return label + ".local";
}

}  // namespace moravel::link
