#pragma once

#include <memory>

#include "app/host_activity.h"
#include "app/host_work_admission.h"
#include "link/host_media_handling.h"
#include "media/host_photo_looks.h"
#include "runtime/thread_pools.h"

namespace moravel::host {

// What the host start-up hands to the media service.
struct MediaWiring {
    app::HostActivity& activity;
    app::HostWorkAdmission& admission;  // the engine pool's
    runtime::PoolExecutor executor;
    runtime::ComputePool& compute;
    media::HostChatModelLook chatModelLook;  // empty: only the vision pack answers photo questions
};

// The media service of the host; UnsupportedMedia, with the log line, when it cannot be built.
std::shared_ptr<link::HostMediaHandling> makeMediaService(MediaWiring wiring);

}  // namespace moravel::host
