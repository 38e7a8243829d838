/*
 * Writes a miniature Lance model folder with random weights that the real loaders can read. The
 * options become two config structs, and these feed both config.json and the tensor shapes, so the
 * two agree. One random key runs through the whole write and is split once per tensor, first for
 * the model, then the VAE, then the vision tower; equal options and seed therefore repeat the
 * weights, while leaving out one file changes those drawn after it. The merged words and special
 * tokens fix both the tokenizer and the number of embedding rows.
 */
#include "lance_test_folder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "qwen_tokenizer_fixture.h"

namespace moravel::lance::testing {
namespace {

using Shapes = std::vector<std::pair<std::string, std::vector<int>>>;

// Used for the tokenizer file and for the vocabulary size. Both must see the same words, or token
// ids could run past the embedding table.
std::vector<std::pair<std::string, std::string>> tinyLanceMerges() {
    return wordMerges({"a", "cat", "dog", "red", "the", "make", "it", "blue", "picture"});
}

// Matches anywhere in the name, so "norm.weight", "self_attn.q_norm.weight" and
// "input_layernorm.weight" all count as norms.
bool isNormKey(const std::string& key) {
    return key.find("norm") != std::string::npos || key.find("gamma") != std::string::npos;
}

// Normal values: around 1 for norm weights, else scaled to the input width.
mx::array randomTensor(const std::string& key, const std::vector<int>& shape, mx::Dtype dtype, const mx::array& rng) {
    // The name picks the distribution and the shape its width. Values are drawn as float32 and
    // only then cast to the storage type.
    const mx::Shape s(shape.begin(), shape.end());
    if (isNormKey(key)) return mx::astype(mx::add(mx::array(1.0f), mx::random::normal(s, mx::float32, 0.0f, 0.1f, rng)), dtype);
    // Dividing by the square root of the last dimension, the input width, keeps a layer's output
    // about as large as its input: width 64 gives a deviation of 0.125. One-dimensional tensors,
    // such as biases, take 0.05.
    const float scale = shape.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(shape.back())) : 0.05f;
    return mx::astype(mx::random::normal(s, mx::float32, 0.0f, scale, rng), dtype);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // Binary mode writes the bytes as they are, without newline translation. A file that cannot be
    // opened leaves the stream failed, so the test below also reports that case.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The module's own keys and shapes filled with random values from the key.
std::unordered_map<std::string, mx::array> randomParameters(const nn::Module& module, mx::array& key) {
    // Names and shapes come from the module itself, so the file follows any change to its layers.
    // The caller's key is advanced through the reference, and the next module continues from
    // there.
    std::unordered_map<std::string, mx::array> out;
    for (const auto& [name, value] : module.parameters()) {
        // One half of the split carries the chain on and the other is spent on this tensor, so no
        // two tensors are drawn from the same key.
        auto parts = mx::random::split(key);
        key = parts.first;
        out.insert_or_assign(name, randomTensor(name, std::vector<int>(value.shape().begin(), value.shape().end()),
                                                mx::float32, parts.second));
    }
    return out;
}

}  // namespace

// Fields not set here keep the defaults of LanceConfig.
LanceConfig tinyLanceConfig(const TinyLanceOptions& o) {
    LanceConfig c;
    c.hiddenSize = o.hiddenSize;
    c.layerCount = o.layerCount;
    c.headCount = o.headCount;
    c.kvHeadCount = o.kvHeadCount;
    c.intermediateSize = o.intermediateSize;
    c.rmsNormEps = o.rmsNormEps;
    c.ropeTheta = o.ropeTheta;
    c.mropeSection = o.mropeSection;
    return c;
}

// Fixed small sizes except outHiddenSize, which must equal the language model's width for its
// output to fit in there. A window of 112 is 8 patches or 4 merged patches a side. With two blocks
// and {1} as the full-attention list, block 0 uses windows and block 1 sees everything.
QwenVisionConfig tinyLanceVisionConfig(const TinyLanceOptions& o) {
    QwenVisionConfig v;
    v.depth = 2;
    v.hiddenSize = 32;
    v.intermediateSize = 64;
    v.numHeads = 2;
    v.inChannels = 3;
    v.outHiddenSize = o.hiddenSize;
    v.patchSize = 14;
    v.temporalPatchSize = 2;
    v.spatialMergeSize = 2;
    v.windowSize = 112;
    v.fullAttentionBlocks = {1};
    return v;
}

// Added to the tokenizer in this order and counted into the vocabulary size, so an entry changed
// here changes the shape of embed_tokens too.
const std::vector<std::string>& tinyLanceSpecialTokens() {
    static const std::vector<std::string> tokens{"<|endoftext|>",    "<|im_start|>",   "<|im_end|>",
                                                 "<|vision_start|>", "<|vision_end|>", "<|image_pad|>",
                                                 "<|video_pad|>"};
    return tokens;
}

// Base vocabulary plus special tokens, which is the number of rows embed_tokens needs.
int tinyLanceVocabularySize() {
    const auto json = qwen2TokenizerJSON(tinyLanceMerges());
    return static_cast<int>(json["model"]["vocab"].size() + tinyLanceSpecialTokens().size());
}

// Both experts share module keys but not file keys. The generation expert's name gets "_moe_gen"
// before the last part: "layers.0.mlp.up_proj.weight" becomes
// "layers.0.mlp.up_proj_moe_gen.weight". The key must contain a dot.
std::string tinyLanceFileKey(const std::string& moduleKey, LanceExpert expert) {
    if (expert == LanceExpert::understanding) return moduleKey;
    const std::size_t dot = moduleKey.rfind('.');
    return moduleKey.substr(0, dot) + "_moe_gen" + moduleKey.substr(dot);
}

// Shapes are {output, input}. Keys and values are narrower than queries when kvHeadCount is below
// headCount, and the query and key norms work on one head's width, d. A tower has 14 tensors per
// layer plus the final norm.
Shapes tinyLanceTowerShapes(const LanceConfig& c) {
    const int h = c.hiddenSize, d = c.headDim(), q = c.headCount * d, kv = c.kvHeadCount * d, i = c.intermediateSize;
    Shapes out{{"norm.weight", {h}}};
    for (int n = 0; n < c.layerCount; ++n) {
        const std::string p = "layers." + std::to_string(n) + ".";
        const Shapes layer{{"self_attn.q_proj.weight", {q, h}},   {"self_attn.q_proj.bias", {q}},
                           {"self_attn.k_proj.weight", {kv, h}},  {"self_attn.k_proj.bias", {kv}},
                           {"self_attn.v_proj.weight", {kv, h}},  {"self_attn.v_proj.bias", {kv}},
                           {"self_attn.o_proj.weight", {h, q}},   {"self_attn.q_norm.weight", {d}},
                           {"self_attn.k_norm.weight", {d}},      {"mlp.gate_proj.weight", {i, h}},
                           {"mlp.up_proj.weight", {i, h}},        {"mlp.down_proj.weight", {h, i}},
                           {"input_layernorm.weight", {h}},       {"post_attention_layernorm.weight", {h}}};
        for (const auto& [key, shape] : layer) out.emplace_back(p + key, shape);
    }
    return out;
}

// The tensors outside the towers, written once and not per expert. vae2llm maps latent channels to
// the hidden size and llm2vae maps back, so their shapes mirror each other.
Shapes tinyLanceHeadShapes(const LanceConfig& c, int vocabularySize, int positionCount) {
    const int h = c.hiddenSize, ch = c.latentChannels;
    return {{"embed_tokens.weight", {vocabularySize, h}},
            {"latent_pos_embed.pos_embed", {positionCount, h}},
            {"time_embedder.proj_in.weight", {h, 256}},
            {"time_embedder.proj_in.bias", {h}},
            {"time_embedder.proj_out.weight", {h, h}},
            {"time_embedder.proj_out.bias", {h}},
            {"vae_in_proj.vae2llm.weight", {h, ch}},
            {"vae_in_proj.vae2llm.bias", {h}},
            {"llm2vae.weight", {ch, h}},
            {"llm2vae.bias", {ch}}};
}

// Returns the tensors of model.safetensors under their file keys, so a test can compare them with
// what was loaded. The map is empty when writeModel is off; config.json is written in any case.
std::map<std::string, mx::array> writeTinyLanceFolder(const std::filesystem::path& root, const TinyLanceOptions& o) {
    std::filesystem::create_directories(root);
    const LanceConfig config = tinyLanceConfig(o);
    const QwenVisionConfig vision = tinyLanceVisionConfig(o);
    mx::array key = mx::random::key(o.seed);

    nlohmann::ordered_json json{
        {"architectures", {"Lance"}},
        {"hidden_size", config.hiddenSize},
        {"num_hidden_layers", config.layerCount},
        {"num_attention_heads", config.headCount},
        {"num_key_value_heads", config.kvHeadCount},
        {"intermediate_size", config.intermediateSize},
        {"rms_norm_eps", config.rmsNormEps},
        {"rope_theta", config.ropeTheta},
        {"rope_scaling", {{"type", "mrope"}, {"mrope_section", config.mropeSection}}},
        {"vision_config",
         {{"depth", vision.depth},
          {"hidden_size", vision.hiddenSize},
          {"intermediate_size", vision.intermediateSize},
          {"num_heads", vision.numHeads},
          {"in_channels", vision.inChannels},
          {"out_hidden_size", vision.outHiddenSize},
          {"patch_size", vision.patchSize},
          {"temporal_patch_size", vision.temporalPatchSize},
          {"spatial_merge_size", vision.spatialMergeSize},
          {"window_size", vision.windowSize},
          {"fullatt_block_indexes", vision.fullAttentionBlocks}}}};
    writeText(root / "config.json", json.dump(2));

    if (o.writeTokenizer) {
        std::vector<AddedTokenSpec> added;
        for (const std::string& token : tinyLanceSpecialTokens()) added.push_back({token});
        writeText(root / "tokenizer.json", qwen2TokenizerJSON(tinyLanceMerges(), added).dump(2));
    }

    std::map<std::string, mx::array> model;
    if (o.writeModel) {
        // Takes two names: the file key says where the tensor is stored, the module key how it is
        // drawn.
        const auto add = [&](const std::string& fileKey, const std::vector<int>& shape, const std::string& moduleKey) {
            auto parts = mx::random::split(key);
            key = parts.first;
            model.insert_or_assign(fileKey, randomTensor(moduleKey, shape, o.storage, parts.second));
        };
        for (const auto& [k, shape] : tinyLanceHeadShapes(config, tinyLanceVocabularySize(), o.positionCount))
            add(k, shape, k);
        // Each expert gets its own random values for the same shapes, so loading the wrong one
        // shows in the results.
        for (LanceExpert expert : allLanceExperts())
            for (const auto& [k, shape] : tinyLanceTowerShapes(config)) add(tinyLanceFileKey(k, expert), shape, k);
        std::unordered_map<std::string, mx::array> file(model.begin(), model.end());
        // Evaluates all tensors together before saving, so the returned arrays already hold their
        // values.
        mx::eval(std::vector<mx::array>([&] {
            std::vector<mx::array> all;
            for (const auto& [k, v] : model) all.push_back(v);
            return all;
        }()));
        mx::save_safetensors((root / "model.safetensors").string(), file);
    }

    if (o.writeVAE) {
        const WanVAEEncoder encoder(kTinyLanceVAEWidths);
        const WanVAEDecoder decoder(kTinyLanceVAEWidths);
        auto weights = randomParameters(encoder, key);
        // merge keeps the encoder's entry if both modules use a name, and encoder and decoder
        // share one file.
        weights.merge(randomParameters(decoder, key));
        mx::save_safetensors((root / "vae.safetensors").string(), weights);
    }
    if (o.writeVision) {
        // Built from the same struct that filled vision_config, so the weights fit the tower that
        // config.json describes.
        const QwenVisionTower tower(vision);
        mx::save_safetensors((root / "vit.safetensors").string(), randomParameters(tower, key));
    }
    return model;
}

}  // namespace moravel::lance::testing
