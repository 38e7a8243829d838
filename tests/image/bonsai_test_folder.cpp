/*
 * Builds a complete but tiny model folder: tokenizer, text encoder, transformer and autoencoder,
 * each in its own subfolder. The three model writers save a configuration, create the real modules
 * from it, fill them with noise and save their parameters, so keys and shapes follow the modules
 * themselves. One seed counter runs by reference through these writers, so their order is part of
 * the result: the same shapes and seed give the same noise. The configurations also depend on one
 * another, and a width changed in one may need a change in the next.
 */
#include "bonsai_test_folder.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "image/flux2_autoencoder.h"
#include "image/flux2_qwen3_text_encoder.h"
#include "image/flux2_transformer.h"
#include "nn/quantized.h"

namespace moravel::image::testing {
namespace {

namespace mx = mlx::core;

// The tiny widths 32, 64, 96 and 128 are multiples of this. With groups of 64, a layer with 32
// inputs would stay unpacked.
constexpr int kGroupSize = 32;
constexpr int kBits = 4;
// One block more than the 27 the loading tests expect to be kept, so that there is a block to
// drop.
constexpr int kQwenLayers = 28;

struct Packing {
    int groupSize = kGroupSize;
    int bits = kBits;
};

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Catches a failed open as well, because the stream stays in its failed state through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The length is compared first, since the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Random values for every parameter of the tree, sized so that activations stay near 1: weights
// scaled by 1/√fan-in, norm scales near 1, variances positive.
void randomize(nn::Module& module, std::uint64_t& seed) {
    nn::WeightMap table;
    for (const auto& [key, value] : module.parameters()) {
        // Every parameter uses up one seed, so its values depend on its place in the order of
        // parameters().
        const mx::array noise = mx::random::normal(value.shape(), mx::float32, mx::random::key(seed++));
        mx::array filled = noise;
        // The suffixes are tested before the number of dimensions, because one-dimensional biases
        // and means would otherwise land near 1 instead of near 0. In the last branch the fan-in
        // is the size divided by the first dimension: a {64, 32} weight has 32 inputs, so its
        // noise is divided by about 5.7.
        if (endsWith(key, "running_var"))
            filled = 1.0f + 0.1f * mx::abs(noise);
        else if (endsWith(key, "running_mean") || endsWith(key, "bias"))
            filled = 0.05f * noise;
        else if (value.ndim() == 1)
            filled = 1.0f + 0.1f * noise;
        else
            filled = noise / std::sqrt(static_cast<float>(value.size() / value.shape(0)));
        table.emplace(key, filled);
    }
    module.update(table);
}

// Every linear leaf whose input splits into whole groups becomes packed.
void packLinearLayers(nn::Module& module, Packing packing = {}) {
    // Collected first and swapped in together afterwards, so the tree does not change while its
    // leaves are being walked.
    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const auto& [path, leaf] : module.leafModules())
        if (const auto* linear = dynamic_cast<const nn::Linear*>(leaf.get());
            linear && linear->inputDims() % packing.groupSize == 0)
            replacements.emplace_back(path,
                                      nn::QuantizedLinear::fromLinear(*linear, packing.groupSize, packing.bits));
    module.updateModules(replacements);
}

void addParameters(const nn::Module& module, const std::string& prefix, mx::Dtype floatType,
                   nn::WeightMap& out) {
    // Casts floating values and leaves the packed integer words as they are, since their bits
    // would not survive a conversion.
    for (const auto& [key, value] : module.parameters())
        out.insert_or_assign(prefix + key, mx::issubdtype(value.dtype(), mx::floating) ? mx::astype(value, floatType)
                                                                                       : value);
}

void save(const std::filesystem::path& path, const nn::WeightMap& table) {
    std::filesystem::create_directories(path.parent_path());
    mx::save_safetensors(path.string(), std::unordered_map<std::string, mx::array>(table.begin(), table.end()));
}

// Encodes one code point in up to three bytes, which covers values below 0x10000. The tokenizer
// needs at most 323. For example, 0x120 becomes 0xC4 0xA0.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Every byte as its own token (GPT-2 byte characters), one merge, and the chat specials.
void writeTokenizer(const std::filesystem::path& folder) {
    nlohmann::json vocabulary = nlohmann::json::object();
    // Counts the bytes without a printable character of their own; it advances just when the
    // second branch below is taken. Byte 0 becomes 256, the space (32) becomes 288, and byte 173,
    // the last of the 68, becomes 323. No two bytes share a character, so the vocabulary has 256
    // distinct keys.
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        vocabulary[utf8(printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++))] = b;
    }
    // The ids go on without a gap: 0 to 255 for bytes, 256 for the merged pair, 257 to 261 for the
    // specials. That makes 262, which fits the tiny vocab_size of 264.
    vocabulary["ab"] = 256;
    const nlohmann::json added = {{"<|endoftext|>", 257}, {"<|im_start|>", 258}, {"<|im_end|>", 259},
                                  {"<think>", 260},       {"</think>", 261}};
    writeText(folder / "vocab.json", vocabulary.dump());
    writeText(folder / "added_tokens.json", added.dump());
    writeText(folder / "merges.txt", "#version: 0.2\na b\n");
}

void writeTextEncoder(const std::filesystem::path& folder, const nlohmann::json& config, std::uint64_t& seed) {
    writeText(folder / "config.json", config.dump(2));
    const auto c = Flux2Qwen3Configuration::decode(config);
    // Read from the configuration and not from the constants, so that a caller's own shapes may
    // pack differently.
    const Packing packing{config.at("quantization").at("group_size").get<int>(),
                          config.at("quantization").at("bits").get<int>()};
    nn::WeightMap table;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        // Blocks are made one by one and saved under their index, so the table gets the
        // "model.layers.N." keys that the key filter reads.
        Flux2Qwen3TransformerBlock block(c);
        randomize(block, seed);
        packLinearLayers(block, packing);
        addParameters(block, "model.layers." + std::to_string(i) + ".", mx::bfloat16, table);
    }
    nn::Embedding embedding(c.vocabularySize, c.hiddenSize);
    randomize(embedding, seed);
    // Packing the embedding requires a hidden size that divides into whole groups.
    addParameters(*nn::QuantizedEmbedding::fromEmbedding(embedding, packing.groupSize, packing.bits),
                  "model.embed_tokens.",
                  mx::bfloat16, table);
    // These two tensors are there for the loader to drop. They are constants and use up no seed.
    table.insert_or_assign("model.norm.weight", mx::ones({c.hiddenSize}, mx::bfloat16));
    table.insert_or_assign("lm_head.weight", mx::zeros({c.vocabularySize, c.hiddenSize}, mx::bfloat16));
    save(folder / "model.safetensors", table);
}

void writeTransformer(const std::filesystem::path& folder, const nlohmann::json& config, std::uint64_t& seed) {
    writeText(folder / "config.json", config.dump(2));
    // Must state the same numbers that packLinearLayers() uses by default below, or the file would
    // describe a packing its weights do not have.
    writeText(folder / "quantization_config.json",
              nlohmann::json{{"format", "mlx-packed-affine"}, {"bits", kBits}, {"group_size", kGroupSize}}.dump());
    Flux2Transformer2DModel model(Flux2TransformerConfiguration::decode(config));
    randomize(model, seed);
    packLinearLayers(model);
    nn::WeightMap table;
    addParameters(model, "", mx::bfloat16, table);
    save(folder / "diffusion_pytorch_model.safetensors", table);
}

// Both halves in one file, kernels in the [out, in, kh, kw] order of the published weights.
void writeAutoencoder(const std::filesystem::path& folder, const nlohmann::json& config, std::uint64_t& seed) {
    writeText(folder / "config.json", config.dump(2));
    const auto c = Flux2AutoencoderKLConfiguration::decode(config);
    Flux2AutoencoderKL decoder(c);
    Flux2VAEImageEncoder encoder(c);
    randomize(decoder, seed);
    randomize(encoder, seed);
    nn::WeightMap table;
    // Should both halves have the same key, the encoder's value wins, since it is added second.
    addParameters(decoder, "", mx::float32, table);
    addParameters(encoder, "", mx::float32, table);
    // Turns [out, kh, kw, in] into [out, in, kh, kw]: a {8, 3, 3, 16} kernel becomes {8, 16, 3,
    // 3}. Tensors with other numbers of dimensions keep their layout.
    for (auto& [key, value] : table)
        if (value.ndim() == 4) value = mx::transpose(value, {0, 3, 1, 2});
    // An integer tensor among the float32 ones, which the autoencoder loaders have to cope with in
    // every folder written here.
    table.insert_or_assign("bn.num_batches_tracked", mx::array(7, mx::int32));
    save(folder / "diffusion_pytorch_model.safetensors", table);
}

}  // namespace

nlohmann::json tinyTextEncoderConfig() {
    // Two heads of 16 make up the hidden size of 32, and one key-value head divides the two
    // attention heads.
    return {{"hidden_size", 32},
            {"num_hidden_layers", kQwenLayers},
            {"intermediate_size", 64},
            {"num_attention_heads", 2},
            {"num_key_value_heads", 1},
            {"head_dim", 16},
            {"rms_norm_eps", 1e-6},
            {"vocab_size", 264},
            {"rope_theta", 1000000.0},
            {"quantization", {{"group_size", kGroupSize}, {"bits", kBits}}}};
}

nlohmann::json tinyTransformerConfig() {
    // The prompt states are three Qwen3 layers side by side: 3 × 32 values.
    return {{"patch_size", 1},
            {"in_channels", 128},
            {"num_layers", 1},
            {"num_single_layers", 1},
            {"attention_head_dim", 16},
            {"num_attention_heads", 2},
            {"joint_attention_dim", 96},
            {"timestep_guidance_channels", 32},
            {"mlp_ratio", 3.0},
            {"axes_dims_rope", {4, 4, 4, 4}},
            {"rope_theta", 2000},
            {"guidance_embeds", false}};
}

nlohmann::json tinyAutoencoderConfig() {
    // The 4 norm groups must divide the block width of 8.
    return {{"in_channels", 3},
            {"out_channels", 3},
            {"down_block_types", std::vector<std::string>(4, "DownEncoderBlock2D")},
            {"up_block_types", std::vector<std::string>(4, "UpDecoderBlock2D")},
            {"block_out_channels", {8, 8, 8, 8}},
            {"layers_per_block", 1},
            {"act_fn", "silu"},
            {"latent_channels", 32},
            {"norm_num_groups", 4},
            {"sample_size", 1024},
            {"batch_norm_eps", 1e-4},
            {"patch_size", {2, 2}}};
}

// The seed is a copy, and the writers advance that copy. Reordering the three model writers, or
// adding a parameter to a module, changes the noise of everything written after it.
void writeBonsaiFolder(const std::filesystem::path& root, const BonsaiFolderShapes& shapes, std::uint64_t seed) {
    writeTokenizer(root / "tokenizer");
    writeTextEncoder(root / "text_encoder-mlx-4bit", shapes.textEncoder, seed);
    writeTransformer(root / "transformer-packed-mflux", shapes.transformer, seed);
    writeAutoencoder(root / "vae", shapes.autoencoder, seed);
}

// Uses the default shapes of the struct, so the seed is the one thing a caller can vary.
void writeTinyBonsaiFolder(const std::filesystem::path& root, std::uint64_t seed) {
    writeBonsaiFolder(root, BonsaiFolderShapes{}, seed);
}

}  // namespace moravel::image::testing
