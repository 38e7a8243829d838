#pragma once

// The media work's video jobs made by the LTX-Video job: a job directory opened again or made
// new, and a run that takes it from its finished segments to the target one segment at a time.

#include <memory>
#include <optional>

#include "media/media_engines.h"
#include "videobase/video_job_state.h"

namespace moravel::video {
class LTXVideoJob;
}

namespace moravel::longvideo {

// Jobs whose segments are made by the LTX-Video pipeline on the files of the chosen pack. The
// models are loaded for each segment and dropped after it.
std::shared_ptr<media::VideoJobMaker> ltxVideoJobMaker();

// The stored state of a new job: the media work's request with the job's fixed overlap and
// crossfade, its storyboard fitted to the segments.
VideoJobState newVideoJobState(const media::NewVideoJob& fresh);

// What an "extend" job continues from: the job's continuation record and its last lead frames,
// when both are there whole.
std::optional<media::VideoContinuationFiles> continuationFiles(const video::LTXVideoJob& job);

}  // namespace moravel::longvideo
