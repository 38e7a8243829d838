#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "media/media_engines.h"

// The Lance pipeline as the media residency keeps it for drawing and editing.
namespace moravel::lance {

// Makes the resident pipeline over a Lance model folder, its towers quantized to 8 bits, in the
// residency the media work chose. Reads config.json and tokenizer.json; loads no component.
std::function<std::shared_ptr<media::HostResidentPipeline>(const std::filesystem::path&,
                                                           media::LanceResidencyMode)>
lancePipelineFactory();

}  // namespace moravel::lance
