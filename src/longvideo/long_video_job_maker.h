#pragma once

// The media work's video jobs as long-video runs: the LTX-Video job directory opened again or
// made new, and a run that plans, draws, guides, checks and makes its segments.

#include <functional>
#include <memory>

#include "media/media_engines.h"
#include "videobase/video_job_state.h"

namespace moravel::longvideo {

struct LongVideoServices {
    // Plans the storyboard that covers the job's next segment; blocks, and stops with the
    // cancellation error once isCancelled answers true. Empty: no planning on this host.
    std::function<VideoStoryboard(VideoJobState state, const std::function<bool()>& isCancelled)> plan;
    // The Bonsai pipelines of the opening-frame fallback and the guide frames.
    media::BonsaiPipelineFactory makeBonsai;
};

std::shared_ptr<media::VideoJobMaker> longVideoJobMaker(LongVideoServices services);

}  // namespace moravel::longvideo
