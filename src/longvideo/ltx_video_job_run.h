#pragma once

// The media work's video jobs made by the LTX-Video job: a job directory opened again or made
// new, and a run that takes it from its finished segments to the target one segment at a time.

#include <memory>

#include "media/media_engines.h"

namespace moravel::longvideo {

// Jobs whose segments are made by the LTX-Video pipeline on the files of the chosen pack. The
// models are loaded for each segment and dropped after it.
std::shared_ptr<media::VideoJobMaker> ltxVideoJobMaker();

}  // namespace moravel::longvideo
