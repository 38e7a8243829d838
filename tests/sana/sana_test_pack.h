#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nn/module.h"
#include "sana/dcae_decoder.h"
#include "sana/gemma2_text_encoder.h"
#include "sana/sana_transformer.h"

// A tiny SANA pack written with random weights, so that tests run the real loading code in
// milliseconds: pack.json, a small Gemma-like tokenizer.json, the Gemma-2 text encoder, the SANA
// transformer and the DC-AE decoder.
namespace moravel::sana::testing {

namespace mx = mlx::core;

struct TinyPackOptions {
    // Bits of the text encoder's layers and embedding, quantized as the pack converter does; 0
    // stores plain weights.
    int textEncoderBits = 0;
    int groupSize = 32;
    // "float32", "float16" or "bfloat16".
    std::string storageDType = "float32";
    std::vector<std::string> instruction{"Describe the scene in detail:", "User Prompt: "};
    int maxSequenceLength = 300;
};

Gemma2Configuration tinyGemma2Configuration();
// 32 latent channels in and out, width 32, caption width of the tiny text encoder, two blocks.
SanaTransformerConfiguration tinyTransformerConfiguration();
// Six levels (32 pixels a cell) of a few channels, an attention block at the latent grid.
DCAEConfiguration tinyDecoderConfiguration();

// Writes transformer/ and vae/ (configuration and random weights in storage) into root.
void writeTinyDenoiserAndDecoder(const std::filesystem::path& root, mx::Dtype storage);

// A tokenizer.json of "<pad>" 0, "<eos>" 1, "<bos>" 2, "<unk>" 3, "<start_of_turn>" 4,
// "<end_of_turn>" 5, the 256 byte tokens from 6, then "▁", the line break, ASCII letters, digits,
// punctuation and a few merges of English pairs; every id is below the encoder's vocabulary.
nlohmann::json tinyTokenizerJson();

// Writes the pack into root (created); returns the text encoder's weights as they were before
// storage conversion and quantization.
nn::WeightMap writeTinyPack(const std::filesystem::path& root, const TinyPackOptions& options = {});

void writeJson(const std::filesystem::path& path, const nlohmann::json& json);

}  // namespace moravel::sana::testing
