#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "media/media_engines.h"

// The SANA-Sprint pipeline as the media residency keeps it for drawing.
namespace moravel::sana {

// Makes the resident pipeline over a pack folder: text encoder in float32, transformer and
// decoder in float16, decoded in tiles of 20 cells, components kept between runs and dropped by
// the residency's release. Reads pack.json and tokenizer.json; loads no component.
std::function<std::shared_ptr<media::HostResidentPipeline>(const std::filesystem::path&)> sanaSprintPipelineFactory();

}  // namespace moravel::sana
