#include "link/bonjour_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/host_log.h"

namespace moravel::link {
namespace {

constexpr int reconnectMilliseconds = 5000;

// Every member is touched on Avahi's poll thread, or under its lock.
struct AvahiState {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* retry = nullptr;
    std::optional<BonjourAdvertiser::Service> service;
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
            retry = api->timeout_new(api, &when, &AvahiState::retryFired, this);
        else
            api->timeout_update(retry, &when);
    }

    static void retryFired(AvahiTimeout*, void* data) {
        auto* self = static_cast<AvahiState*>(data);
        self->dropClient();
        self->connect();
    }

    void connect() {
        int error = 0;
        // NO_FAIL keeps the client waiting for a daemon that is not there yet; only a missing
        // bus makes creation fail, and then we try again later.
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                             &AvahiState::clientChanged, this, &error);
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
        auto* self = static_cast<AvahiState*>(data);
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
        auto* self = static_cast<AvahiState*>(data);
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
            group = avahi_entry_group_new(client, &AvahiState::groupChanged, this);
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

class AvahiPublisher final : public BonjourAdvertiser::Publisher {
public:
    AvahiPublisher() {
        state_.poll = avahi_threaded_poll_new();
        if (state_.poll == nullptr) {
            state_.logUnavailable("no poll loop");
            return;
        }
        avahi_threaded_poll_lock(state_.poll);
        state_.connect();
        avahi_threaded_poll_unlock(state_.poll);
        avahi_threaded_poll_start(state_.poll);
    }

    ~AvahiPublisher() override {
        if (state_.poll == nullptr) return;
        avahi_threaded_poll_stop(state_.poll);
        state_.dropClient();
        avahi_threaded_poll_free(state_.poll);
    }

    void advertise(const BonjourAdvertiser::Service& service) override {
        if (state_.poll == nullptr) return;
        avahi_threaded_poll_lock(state_.poll);
        if (state_.service != service) {
            state_.service = service;
            state_.publish();
        }
        avahi_threaded_poll_unlock(state_.poll);
    }

    void withdraw() override {
        if (state_.poll == nullptr) return;
        avahi_threaded_poll_lock(state_.poll);
        state_.service.reset();
        if (state_.group != nullptr) avahi_entry_group_reset(state_.group);
        avahi_threaded_poll_unlock(state_.poll);
    }

private:
    AvahiState state_;
};

}  // namespace

std::unique_ptr<BonjourAdvertiser::Publisher> makeAvahiPublisher() { return std::make_unique<AvahiPublisher>(); }

// The calls reach the publisher in the order they were made. While one is under way only the
// newest of those made meanwhile waits: it says what the network should show, and the ones
// before it would only be undone by it.
struct BonjourAdvertiser::Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<std::optional<Service>> pending;  // a service to advertise, or none to withdraw
    bool stopping = false;
    std::thread thread;

    void put(std::optional<Service> wish) {
        {
            std::lock_guard guard(lock);
            pending = std::move(wish);
        }
        wake.notify_one();
    }

    void run(const PublisherFactory& makePublisher) {
        // Making the Avahi client already asks the daemon over D-Bus.
        std::unique_ptr<Publisher> publisher = makePublisher ? makePublisher() : makeAvahiPublisher();
        for (;;) {
            std::optional<Service> wish;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return stopping || pending.has_value(); });
                if (stopping) break;
                wish = std::move(*pending);
                pending.reset();
            }
            if (!publisher) continue;
            if (wish)
                publisher->advertise(*wish);
            else
                publisher->withdraw();
        }
        publisher.reset();
    }
};

BonjourAdvertiser::BonjourAdvertiser(PublisherFactory makePublisher) : worker_(std::make_unique<Worker>()) {
    worker_->thread = std::thread([worker = worker_.get(), make = std::move(makePublisher)] { worker->run(make); });
}

BonjourAdvertiser::~BonjourAdvertiser() {
    {
        std::lock_guard guard(worker_->lock);
        worker_->stopping = true;
    }
    worker_->wake.notify_one();
    worker_->thread.join();
}

void BonjourAdvertiser::advertise(Service service) { worker_->put(std::move(service)); }

void BonjourAdvertiser::withdraw() { worker_->put(std::nullopt); }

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
