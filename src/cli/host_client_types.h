#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "assistant/agent_events.h"
#include "wire/uuid.h"
#include "wire/host_file.h"
#include "wire/host_message.h"
#include "models/prompt_format.h"
#include "models/prompt_layout.h"

namespace moravel::cli {

// A result file received from the host: the "file" message's fields and where its bytes went.
struct HostResultFile {
    std::string name;
    std::string mime;
    std::int64_t bytes = 0;
    std::string sha256;
    std::filesystem::path url;
    friend bool operator==(const HostResultFile&, const HostResultFile&) = default;
};

// What a phone's request yields, one event per host message (no equality, as on the phone).
struct HostEvent {
    struct Delta {
        std::string text;
    };
    struct Counted {
        std::int64_t tokens = 0;
    };
    using Payload = std::variant<Delta, wire::HostTextDone, Counted, wire::HostJobProgress, HostResultFile,
                                 wire::HostJobDone>;
    enum class Case { delta, done, counted, progress, file, jobDone };

    Payload payload;
    Case eventCase() const { return static_cast<Case>(payload.index()); }
};

// Where the phone sends a chat request: its own engine (with the reason) or a Mac.
class TextRoute {
public:
    enum class PhoneReason { off, notPaired, noAnswer, modelNotReady, modelMismatch, failedOver };

    static TextRoute phone(PhoneReason reason) { return TextRoute(reason); }
    static TextRoute mac() { return TextRoute(); }

    bool isMac() const { return !reason_; }
    // The reason of a phone route; nothing for the Mac.
    std::optional<PhoneReason> phoneReason() const { return reason_; }

    friend bool operator==(const TextRoute&, const TextRoute&) = default;

private:
    TextRoute() = default;
    explicit TextRoute(PhoneReason reason) : reason_(reason) {}
    std::optional<PhoneReason> reason_;
};

// The phone application's connection object that a HostClient speaks through. Only the
// phone implements it; the host carries the type so that the model of the link is whole.
class HostTransport {
public:
    virtual ~HostTransport() = default;
};

// The phone's client of the wire protocol, as data. Its operations run on the phone; on this
// side only the fields exist.
struct HostClient {
    // The result file being received.
    struct IncomingFile {
        wire::UUID requestId;
        wire::HostFileReceiver receiver;
        std::filesystem::path url;
        int handle = -1;  // open for writing on url
    };

    // The producing end of one request's event stream, which may end with an error.
    using EventContinuation = std::function<void(std::variant<HostEvent, std::exception_ptr>)>;
    using WelcomeWaiter = std::function<void(std::variant<wire::HostWelcome, std::exception_ptr>)>;
    using PairedWaiter = std::function<void(std::variant<wire::HostPaired, std::exception_ptr>)>;

    std::shared_ptr<HostTransport> transport;
    std::map<wire::UUID, EventContinuation> handlers;
    std::map<wire::UUID, WelcomeWaiter> welcomeWaiters;
    std::map<wire::UUID, PairedWaiter> pairedWaiters;
    std::optional<IncomingFile> incoming;
    std::function<void()> reader;    // the task that reads incoming messages
    std::function<void()> sendTail;  // the last send, behind which the next is queued
    std::optional<wire::HostWelcome> welcome;
    bool isClosed = false;
};

// The phone's engine that runs chat requests on a Mac through a HostClient.
class HostTextEngine : public assistant::InferenceEngine {
public:
    std::shared_ptr<HostClient> client;
    std::string modelID;
    models::PromptFormat format = models::PromptFormat::qwen;
    models::PromptLayout layout;
    std::mutex lock;
    std::set<wire::UUID> active;
    wire::UUID looseSession;
};

// The phone's engine that sends each request to its own engine or to the Mac.
class RoutedEngine : public assistant::InferenceEngine {
public:
    std::mutex lock;
    std::shared_ptr<assistant::InferenceEngine> device;
    std::shared_ptr<assistant::InferenceEngine> host;
    TextRoute _route = TextRoute::phone(TextRoute::PhoneReason::off);
    std::function<void(std::function<void(std::exception_ptr)>)> prepareDevice;
    std::function<void(const TextRoute&)> onRouteChange;
};

}  // namespace moravel::cli
