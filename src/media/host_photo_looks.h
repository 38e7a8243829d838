#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/host_activity.h"
#include "link/host_media_handling.h"
#include "llm/llm_engine.h"
#include "llm/picture_bitmap.h"
#include "media/host_media_models.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"

namespace moravel::media {

// The result of one model pass about a photo.
struct HostPhotoLookAnswer {
    std::string text;
    std::int64_t promptTokens = 0;
    std::int64_t generatedTokens = 0;
    double loadSeconds = 0;
    double promptSeconds = 0;
    double generationSeconds = 0;
    bool endedAtTokenLimit = false;
    friend bool operator==(const HostPhotoLookAnswer&, const HostPhotoLookAnswer&) = default;
};

// What a chat model with a projector is asked to look at.
struct HostChatModelLookRequest {
    std::string modelId;
    std::filesystem::path photo;  // decoded inside the lease, longer edge at most 1024
    std::string prompt;
    std::filesystem::path projectorFile;
    std::shared_ptr<const runtime::CancellationFlag> cancelled;
    UUID phone;  // whose turn the wait for the model is
};

// Leases the chat model's engine (at the catalog's context size) and runs its photo pass
// inside the lease; the engine's running mark is cleared on every path, its KV memory left
// empty. `loadSeconds` includes the lease's load time. Throws the lease's and the pass's
// errors, CancellationError when `cancelled` is set. Wired by the host from the engine pool.
using HostChatModelLook =
    std::function<boost::asio::awaitable<HostPhotoLookAnswer>(HostChatModelLookRequest)>;

// The part of a chat-model look that runs inside the engine lease: the photo decoded, then the
// engine's photo pass with it, the request's prompt and projector. `loadSeconds` adds the lease's load time.
// Blocking.
HostPhotoLookAnswer lookWithEngine(llm::LLMEngine& engine, const HostChatModelLookRequest& request,
                                   double leaseLoadSeconds);

// The vision-language pack's pass: decodes the photo file, loads the model from the pack
// folder, answers `prompt` about the photo and releases the model. Blocking; stops with CancellationError
// once `cancelled` is set.
using HostPictureModelLook = std::function<HostPhotoLookAnswer(
    const std::filesystem::path& packFolder, const std::filesystem::path& photo, const std::string& prompt,
    std::shared_ptr<const runtime::CancellationFlag> cancelled)>;

// Answers questions about photos: with the chat model the phone names when it has a verified
// projector, else (or when that fails) with the vision-language pack. The answer goes back
// as one "text.delta" and a "text.done". Several looks may run at once; a waiting look holds
// only the photo's file name, and the photo is decoded from the file when a model takes it.
class HostPhotoLooks : public std::enable_shared_from_this<HostPhotoLooks> {
public:
    struct Environment {
        runtime::ComputePool* compute = nullptr;  // reading and decoding photos, the picture model
        HostChatModelLook chatModelLook;          // none: only the vision pack answers
        HostPictureModelLook pictureModelLook;    // the real vision-language model when empty
        std::function<void(std::string)> log;     // the host log when empty
    };

    static constexpr const char* unreadableText = "Unreadable photo.";
    static constexpr const char* notSetUpText = "Seeing photos is not set up on this Mac.";
    static constexpr const char* fallbackLine = "chat-model look failed, the picture model looks: ";

    static std::shared_ptr<HostPhotoLooks> make(std::shared_ptr<const HostMediaModels> models,
                                                app::HostActivity& activity, Environment environment);

    // Answers the look on the channel; never fails towards the caller.
    boost::asio::awaitable<void> look(link::HostLook look, link::HostReceivedFile photo,
                                      std::shared_ptr<link::HostClientChannel> channel);
    // Cancels the running look `requestId` of the phone `client`; false when it has none.
    bool cancel(const UUID& requestId, const UUID& client);

    // The vision-language model of the pack, as the real picture-model pass runs it.
    static HostPhotoLookAnswer runVisionPack(const std::filesystem::path& packFolder,
                                             const std::filesystem::path& photo, const std::string& prompt,
                                             std::shared_ptr<const runtime::CancellationFlag> cancelled);

private:
    HostPhotoLooks(std::shared_ptr<const HostMediaModels> models, app::HostActivity& activity,
                   Environment environment);

    boost::asio::awaitable<HostPhotoLookAnswer> answer(link::HostLook look, std::filesystem::path photo, UUID phone,
                                                       std::shared_ptr<runtime::CancellationFlag> cancelled);
    boost::asio::awaitable<HostPhotoLookAnswer> pictureModelLook(
        const UUID& requestId, std::filesystem::path photo, std::string prompt,
        std::shared_ptr<runtime::CancellationFlag> cancelled);
    void log(std::string line) const;

    struct Running {
        UUID client;
        std::shared_ptr<runtime::CancellationFlag> cancelled;
    };

    const std::shared_ptr<const HostMediaModels> models_;
    app::HostActivity& activity_;
    Environment environment_;
    std::mutex lock_;
    std::map<UUID, Running> running_;
};

}  // namespace moravel::media
