#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

// A tiny random-weight Bonsai model folder, written through mlx, on which the whole picture
// pipeline runs in seconds: a byte-level tokenizer, a 28-layer 4-bit Qwen3 text encoder (with a
// final norm and an output head that loading drops), a packed Flux2 transformer and an
// autoencoder with both halves and its latent statistics.
namespace moravel::image::testing {

nlohmann::json tinyTextEncoderConfig();
nlohmann::json tinyTransformerConfig();
nlohmann::json tinyAutoencoderConfig();

// The configurations of a folder; the text encoder's layers are all written, packed with its
// "quantization" settings.
struct BonsaiFolderShapes {
    nlohmann::json textEncoder = tinyTextEncoderConfig();
    nlohmann::json transformer = tinyTransformerConfig();
    nlohmann::json autoencoder = tinyAutoencoderConfig();
};

// The same seed writes the same folder. Floating-point weights are stored as bfloat16 except the
// autoencoder's, which are float32.
void writeBonsaiFolder(const std::filesystem::path& root, const BonsaiFolderShapes& shapes, std::uint64_t seed = 1);
void writeTinyBonsaiFolder(const std::filesystem::path& root, std::uint64_t seed = 1);

}  // namespace moravel::image::testing
