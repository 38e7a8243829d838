/*
 * Writes a complete but tiny model pack to disk, with weights drawn from fixed seeds.
 * writeTinyPack drives the rest: it writes the settings, tokenizer and encoder configuration, has
 * writeTinyDenoiserAndDecoder fill the other two model folders, then draws, optionally quantizes
 * and saves the encoder's weights. The tiny configurations depend on one another: the transformer
 * takes its caption width from the encoder, whose vocabulary must cover the tokenizer's ids.
 */
#include "sana_test_pack.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace moravel::sana::testing {
namespace {

mx::Dtype storageType(const std::string& text) {
    if (text == "float16") return mx::float16;
    if (text == "bfloat16") return mx::bfloat16;
    return mx::float32;
}

// Random normal weights for every parameter of a module; norm weights around one.
std::unordered_map<std::string, mx::array> randomWeights(const nn::Module& module, std::uint64_t seed,
                                                         mx::Dtype storage) {
    std::unordered_map<std::string, mx::array> out;
    for (const auto& [key, value] : module.parameters()) {
        // A key of its own for each parameter; the values therefore depend on the seed and on the
        // order in which parameters() yields the names.
        const auto key_ = mx::random::key(seed++);
        mx::array v(0.0f);
        // A norm's bias takes the other branch. There the spread is 0.5 over the square root of
        // the values per first-dimension entry: shape {64, 32} gives 2048 / 64 = 32 and so about
        // 0.088, a one-dimensional bias gives 1 and so 0.5.
        if (key.find("norm") != std::string::npos && key.ends_with(".weight"))
            v = mx::add(mx::array(1.0f), mx::random::normal(value.shape(), mx::float32, 0.0f, 0.1f, key_));
        else
            v = mx::random::normal(value.shape(), mx::float32, 0.0f,
                                   0.5f / std::sqrt(static_cast<float>(value.size() / value.shape(0))), key_);
        out.emplace(key, mx::astype(v, storage));
    }
    return out;
}

}  // namespace

SanaTransformerConfiguration tinyTransformerConfiguration() {
    // Filled by position, so reordering the struct's fields would shift these values.
    return {32, 32, 4, 8, 2, 2, 8, tinyGemma2Configuration().hiddenSize, 2.5f, 1e-6f, 0.1f};
}

// The three lists hold one entry per level. Six levels have five doublings between them, and 2 to
// the fifth is 32.
DCAEConfiguration tinyDecoderConfiguration() {
    // Six levels: 32 pixels per latent cell, as the pipeline's latent grid needs.
    return {32, 8, {4, 4, 4, 4, 8, 32},
            {"ResBlock", "ResBlock", "ResBlock", "ResBlock", "ResBlock", "EfficientViTBlock"},
            {1, 0, 0, 0, 1, 1}, 0.41407f};
}

void writeTinyDenoiserAndDecoder(const std::filesystem::path& root, mx::Dtype storage) {
    std::filesystem::create_directories(root / "transformer");
    std::filesystem::create_directories(root / "vae");
    const auto transformer = tinyTransformerConfiguration();
    writeJson(root / "transformer" / "config.json", transformer.encode());
    // The first seeds, 1000 here, 2000 for the decoder and 1 for the text encoder, keep the random
    // keys apart while a model has at most 999 parameters.
    mx::save_safetensors((root / "transformer" / "model.safetensors").string(),
                         randomWeights(SanaTransformer(transformer), 1000, storage));
    const auto decoder = tinyDecoderConfiguration();
    nlohmann::json vae = decoder.encode();
    vae["_class_name"] = "AutoencoderDC";  // a key the decoder does not read
    writeJson(root / "vae" / "config.json", vae);
    mx::save_safetensors((root / "vae" / "decoder.safetensors").string(),
                         randomWeights(DCAEDecoder(decoder), 2000, storage));
}

void writeJson(const std::filesystem::path& path, const nlohmann::json& json) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << json.dump(2);
}

Gemma2Configuration tinyGemma2Configuration() {
    Gemma2Configuration c;
    // Four heads of 16 make up the 64. Both 64 and 128 are multiples of the default group size 32,
    // which mx::quantize requires of the last dimension.
    c.hiddenSize = 64;
    c.intermediateSize = 128;
    c.numHiddenLayers = 2;
    c.numAttentionHeads = 4;
    c.numKeyValueHeads = 2;
    c.headDim = 16;
    c.rmsNormEps = 1e-6f;
    c.ropeTheta = 10000.0f;
    c.queryPreAttnScalar = 16.0f;
    c.attnLogitSoftcapping = 50.0f;
    // The tokenizer hands out 6 + 256 + 75 + 12 = 349 ids, 0 to 348, so 384 covers them.
    c.vocabSize = 384;
    return c;
}

nlohmann::json tinyTokenizerJson() {
    nlohmann::json vocab = nlohmann::json::object();
    int next = 0;
    for (const char* special : {"<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"})
        vocab[special] = next++;
    // Byte b gets id 6 + b, so "<0x41>" is 71. The text needs six characters and a terminator.
    for (int byte = 0; byte < 256; ++byte) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        vocab[text] = next++;
    }
    std::vector<std::string> symbols{"\u2581", "\n"};
    for (char c = 'a'; c <= 'z'; ++c) symbols.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) symbols.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) symbols.emplace_back(1, c);
    for (const char c : std::string(".,:;'!?-()\"")) symbols.emplace_back(1, c);
    // Order matters: earlier pairs merge first, and a pair may use only symbols that exist by
    // then. The word "the" after a space is built by the first three pairs in turn.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"t", "h"}, {"th", "e"}, {"\u2581", "the"}, {"i", "n"},        {"e", "r"},      {"\u2581", "a"},
        {"o", "n"}, {"a", "t"},  {"\u2581", "c"},   {"\u2581c", "at"}, {"\u2581", "s"}, {"e", "s"}};
    nlohmann::json merges = nlohmann::json::array();
    for (const auto& [left, right] : pairs) {
        symbols.push_back(left + right);
        merges.push_back(left + " " + right);
    }
    // A symbol already in the vocabulary keeps its id, so ids stay unique and without gaps.
    for (const auto& symbol : symbols)
        if (!vocab.contains(symbol)) vocab[symbol] = next++;

    nlohmann::json added = nlohmann::json::array();
    for (const char* special : {"<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"})
        added.push_back({{"id", vocab[special]}, {"content", special}, {"special", true}});
    // Byte fallback spells a character outside the vocabulary as its UTF-8 bytes: "é" becomes
    // <0xC3> <0xA9>, ids 201 and 175.
    return {{"version", "1.0"},
            {"added_tokens", added},
            {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}},
            {"model", {{"type", "BPE"}, {"byte_fallback", true}, {"vocab", vocab}, {"merges", merges}}}};
}

nn::WeightMap writeTinyPack(const std::filesystem::path& root, const TinyPackOptions& options) {
    std::filesystem::create_directories(root);
    const Gemma2Configuration c = tinyGemma2Configuration();
    nlohmann::json settings = {{"format", 1},
                               {"storageDType", options.storageDType},
                               {"textEncoderBits", options.textEncoderBits},
                               {"transformerBits", 0},
                               {"groupSize", options.groupSize},
                               {"complexHumanInstruction", options.instruction},
                               {"maxSequenceLength", options.maxSequenceLength},
                               {"sigmaData", 0.5},
                               {"maxTimestep", 1.5708},
                               {"intermediateTimestep", 1.3},
                               {"guidanceScale", 4.5},
                               {"source", "tiny/random@0"}};
    writeJson(root / "pack.json", settings);
    writeJson(root / "tokenizer.json", tinyTokenizerJson());
    nlohmann::json config = c.encode();
    // Keys of the published file that the encoder does not read.
    config["model_type"] = "gemma2";
    config["sliding_window"] = 4096;
    config["final_logit_softcapping"] = 30.0;
    writeJson(root / "text_encoder" / "config.json", config);
    writeTinyDenoiserAndDecoder(root, storageType(options.storageDType));

    // Built only for the names and shapes of its parameters.
    Gemma2TextEncoder encoder(c);
    nn::WeightMap dense;
    std::uint64_t seed = 1;
    for (const auto& [key, value] : encoder.parameters()) {
        const auto key_ = mx::random::key(seed++);
        const bool norm = key.find("norm") != std::string::npos;
        // Norm weights lie around zero here, not around one as in randomWeights, because Gemma-2's
        // RMS norm scales by one plus the weight.
        dense.emplace(key, norm ? mx::random::normal(value.shape(), mx::float32, 0.0f, 0.3f, key_)
                                : mx::random::normal(value.shape(), mx::float32, 0.0f,
                                                     key == "embed_tokens.weight" ? 1.0f : 0.2f, key_));
    }
    const mx::Dtype storage = storageType(options.storageDType);
    std::unordered_map<std::string, mx::array> stored;
    for (const auto& [key, value] : dense) {
        // One-dimensional weights, such as those of norms, stay plain even inside the layers.
        const bool quantized = options.textEncoderBits > 0 && key.ends_with(".weight") && value.ndim() == 2 &&
                               (key.starts_with("layers.") || key == "embed_tokens.weight");
        // Converted before quantizing, so that the scales and biases come out in the storage type
        // too.
        const mx::array converted = mx::astype(value, storage);
        if (!quantized) {
            stored.emplace(key, converted);
            continue;
        }
        // With 4 bits and groups of 32, a row of 64 values packs into 8 uint32 words and gets 2
        // scales and 2 biases.
        const auto parts = mx::quantize(converted, options.groupSize, options.textEncoderBits, "affine");
        const std::string stem = key.substr(0, key.size() - std::string(".weight").size());
        stored.emplace(stem + ".weight", parts.at(0));
        stored.emplace(stem + ".scales", parts.at(1));
        if (parts.size() > 2) stored.emplace(stem + ".biases", parts.at(2));
    }
    mx::save_safetensors((root / "text_encoder" / "model.safetensors").string(), stored);
    return dense;
}

}  // namespace moravel::sana::testing
