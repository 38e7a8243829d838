#pragma once

#include "media/media_engines.h"

// The Bonsai picture pipeline as the media work calls it.
namespace moravel::image {

// Makes a fresh pipeline over a Bonsai model folder for one run; nothing is read until it runs.
media::BonsaiPipelineFactory bonsaiPipelineFactory();

}  // namespace moravel::image
