#pragma once

#include <filesystem>

#include "models/image_model_asset.h"

namespace moravel::testing {

// A tiny pack written at `pack` made to pass as the pinned download of `asset`: each file is
// grown to its pinned size (white space after a text file, zeros after the rest, which no reader
// goes past; a file the pack lacks is a placeholder), and the host's verification cache learns
// the pinned digests for exactly these files, as it would after hashing a real download once.
void pinTinyPack(const std::filesystem::path& pack, const models::ImageModelAsset& asset);

}  // namespace moravel::testing
