#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/host_activity.h"
#include "app/host_work_admission.h"
#include "link/host_media_handling.h"
#include "media/host_media_residency.h"
#include "media/host_photo_looks.h"
#include "models/desktop_model_catalog.h"
#include "runtime/clock.h"
#include "runtime/thread_pools.h"
#include "text/host_engines.h"

namespace moravel::clip {
class ResidentPictureClassifier;
}

namespace moravel::host {

// The engine pool's way to free memory before a chat model loads, and the start-up's hold on
// the media residency: made before the pool, joined to the residency once the media service
// exists; until then (or when media is off) every call does nothing. Any thread.
class ChatRoom {
public:
    static constexpr std::int64_t headroomBytes = 4'000'000'000;

    // Available physical memory; platform::availableMemory when empty.
    explicit ChatRoom(std::function<std::optional<std::int64_t>()> availableMemory = {});

    void attach(std::shared_ptr<media::HostMediaResidency> residency);
    // The result check's classifier goes with the media pipelines.
    void attachClassifier(std::shared_ptr<clip::ResidentPictureClassifier> classifier);
    // Releases every unused media pipeline when less than `bytes` plus the headroom is free.
    void makeRoom(std::int64_t bytes);
    void releaseAll(std::string_view reason);
    void releaseIdle(runtime::Date now);

private:
    std::shared_ptr<media::HostMediaResidency> residency();
    std::shared_ptr<clip::ResidentPictureClassifier> classifier();

    std::function<std::optional<std::int64_t>()> availableMemory_;
    std::mutex lock_;
    std::shared_ptr<media::HostMediaResidency> residency_;
    std::shared_ptr<clip::ResidentPictureClassifier> classifier_;
};

// What the host start-up hands to the media service.
struct MediaWiring {
    app::HostActivity& activity;
    app::HostWorkAdmission& admission;  // the engine pool's
    runtime::PoolExecutor executor;
    runtime::ComputePool& compute;
    media::HostChatModelLook chatModelLook;  // empty: only the vision pack answers photo questions
    std::shared_ptr<ChatRoom> chatRoom;      // joined to the residency; may be null
    text::HostEngines* engines = nullptr;    // plans long videos; none: videos are not planned
};

// Photo questions to a chat model with a projector: the model's lease at its catalog context
// size, then its engine's photo pass. `engines` outlives the looks.
media::HostChatModelLook chatModelLooks(text::HostEngines& engines);

// Before downloads are deleted: the engines using those files unload, then every unused media
// pipeline is released. An unload that fails stops the removal with its error and releases nothing.
boost::asio::awaitable<void> prepareDownloadRemoval(text::HostEngines& engines, std::shared_ptr<ChatRoom> room,
                                                    std::vector<models::DesktopModelCatalog::File> files);

// The media service of the host; UnsupportedMedia, with the log line, when it cannot be built.
std::shared_ptr<link::HostMediaHandling> makeMediaService(MediaWiring wiring);

}  // namespace moravel::host
