/*
 * Runs a Qwen3 text model over token ids and returns chosen hidden states joined per token. To
 * limit memory, encode takes weights out of the caller's map as it goes: first the embedding
 * table, then one layer at a time, each built, filled, evaluated and dropped before the next. A
 * map therefore serves a single run. Sizes are checked when the configuration is decoded, and
 * packed weights are checked against them before they are used.
 */
#include "image/flux2_qwen3_text_encoder.h"

#include <mlx/fast.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "image/bonsai_quantized_layers.h"
#include "nn/linear.h"
#include "nn/quantized.h"
#include "runtime/cancellation.h"

namespace moravel::image {
namespace {

// The exception derives from std::invalid_argument, so a caller can catch either type.
void requireTextEncoder(bool condition, const std::string& what) {
    if (!condition) throw Flux2ConfigurationError("Qwen3 text encoder configuration: " + what);
}

// A packed layer must have the logical shape the configuration gives the linear it replaces;
// otherwise it would fail (or worse, broadcast) deep inside the first product.
void checkPackedShapes(const nn::Module& block, const nn::WeightMap& table, int bits) {
    // Only linear leaves with both a weight and scales in the table count as packed; the rest are
    // passed over here.
    for (const auto& [path, layer] : block.leafModules()) {
        const auto* linear = dynamic_cast<const nn::Linear*>(layer.get());
        const auto weight = table.find(path + ".weight");
        if (!linear || weight == table.end() || !table.count(path + ".scales")) continue;
        const mx::array& w = weight->second;
        // Packed rows are stored in 32-bit words, so 512 words at 4 bits hold 512·32/4 = 4096
        // inputs. The 64-bit product cannot overflow, and -1 stands in when there may be no second
        // axis to read.
        const std::int64_t inputs = w.ndim() == 2 ? static_cast<std::int64_t>(w.shape(1)) * 32 / bits : -1;
        if (w.ndim() != 2 || w.shape(0) != linear->outputDims() || inputs != linear->inputDims())
            throw nn::UpdateError(nn::UpdateError::Kind::shapeMismatch, path + ".weight",
                                  "packed weight '" + path + ".weight' " + nn::shapeText(w.shape()) +
                                      " does not hold [" + std::to_string(linear->outputDims()) + ", " +
                                      std::to_string(linear->inputDims()) + "] at " + std::to_string(bits) +
                                      " bits");
    }
}

}  // namespace

// Returns string literals, so nothing is allocated in a noexcept function. Any code other than
// missingWeight gets the shape text, so a new code needs its own branch.
const char* Flux2Qwen3TextEncoderError::what() const noexcept {
    return code_ == Code::missingWeight ? "Qwen3 text encoder: missing weight"
                                        : "Qwen3 text encoder: invalid input shape";
}

// Keys read directly through at() are required and throw when absent. Those guarded by contains
// keep the struct's defaults, but a key present with a null value still throws in get.
Flux2Qwen3Configuration Flux2Qwen3Configuration::decode(const nlohmann::json& json) {
    Flux2Qwen3Configuration c;
    c.hiddenSize = json.at("hidden_size").get<int>();
    c.hiddenLayers = json.at("num_hidden_layers").get<int>();
    c.intermediateSize = json.at("intermediate_size").get<int>();
    c.attentionHeads = json.at("num_attention_heads").get<int>();
    c.rmsNormEps = json.at("rms_norm_eps").get<float>();
    c.vocabularySize = json.at("vocab_size").get<int>();
    c.kvHeads = json.at("num_key_value_heads").get<int>();
    if (json.contains("rope_theta")) c.ropeTheta = json.at("rope_theta").get<float>();
    c.headDim = json.at("head_dim").get<int>();
    if (json.contains("tie_word_embeddings"))
        c.tieWordEmbeddings = json.at("tie_word_embeddings").get<bool>();
    if (json.contains("max_position_embeddings"))
        c.maxPositionEmbeddings = json.at("max_position_embeddings").get<int>();
    c.validate();
    return c;
}

// Zero layers are allowed, in which case encode can only return the embedding output.
void Flux2Qwen3Configuration::validate() const {
    requireTextEncoder(hiddenSize > 0 && hiddenLayers >= 0 && intermediateSize > 0 && vocabularySize > 0,
            "sizes must be positive");
    // Each key-value head serves an equal group of query heads: 32 over 8 gives groups of four.
    requireTextEncoder(attentionHeads > 0 && kvHeads > 0 && attentionHeads % kvHeads == 0,
            "the attention heads must be a multiple of the key-value heads");
    // Rotary embedding turns features in pairs, so an odd head size would leave one without a
    // partner.
    requireTextEncoder(headDim > 0 && headDim % 2 == 0, "head_dim must be even and positive");
    // The attention constructor multiplies these as int. 65536 heads of 32768 would give
    // 2147483648, one more than an int holds, so the product is tested in 64 bits.
    requireTextEncoder(static_cast<std::int64_t>(attentionHeads) * headDim <= std::numeric_limits<int>::max(),
            "the attention width overflows");
    // The comparison already rejects NaN; isfinite is needed to reject infinity.
    requireTextEncoder(std::isfinite(rmsNormEps) && rmsNormEps > 0, "rms_norm_eps must be positive");
    requireTextEncoder(std::isfinite(ropeTheta) && ropeTheta > 0, "rope_theta must be positive");
}

// The attention width is heads × headDim and need not equal hiddenSize: 32 heads of 128 make 4096
// even when hiddenSize is 2560, and o_proj maps back. Keys and values use kvHeads and are narrower
// when there are fewer of them.
Flux2Qwen3Attention::Flux2Qwen3Attention(const Flux2Qwen3Configuration& c)
    : configuration_(c),
      scale_(std::pow(static_cast<float>(c.headDim), -0.5f)),
      qProj_(addChild<nn::UnaryLayer>(
          "q_proj", makePlaceholderLinear(c.hiddenSize, c.attentionHeads * c.headDim, false))),
      kProj_(addChild<nn::UnaryLayer>("k_proj",
                                      makePlaceholderLinear(c.hiddenSize, c.kvHeads * c.headDim, false))),
      vProj_(addChild<nn::UnaryLayer>("v_proj",
                                      makePlaceholderLinear(c.hiddenSize, c.kvHeads * c.headDim, false))),
      oProj_(addChild<nn::UnaryLayer>(
          "o_proj", makePlaceholderLinear(c.attentionHeads * c.headDim, c.hiddenSize, false))),
      qNorm_(addChild("q_norm", std::make_shared<nn::RMSNorm>(c.headDim, c.rmsNormEps))),
      kNorm_(addChild("k_norm", std::make_shared<nn::RMSNorm>(c.headDim, c.rmsNormEps))) {}

mx::array Flux2Qwen3Attention::operator()(const mx::array& x, const AttentionMask& mask) const {
    const int batch = x.shape(0), length = x.shape(1);
    const std::vector<int> swap{0, 2, 1, 3};
    auto heads = [&](const mx::array& y, int count) { return mx::reshape(y, {batch, length, count, -1}); };
    const auto& c = configuration_;
    // Offset 0 numbers positions from the start of every row, as the whole sequence is processed
    // in one call. mlx takes positions from the second-to-last axis, so heads and tokens must be
    // swapped before this.
    auto rope = [&](const mx::array& y) { return mx::fast::rope(y, c.headDim, false, c.ropeTheta, 1.0f, 0); };
    const mx::array q = rope(mx::transpose(qNorm_(heads(qProj_(x), c.attentionHeads)), swap));
    const mx::array k = rope(mx::transpose(kNorm_(heads(kProj_(x), c.kvHeads)), swap));
    // Values are neither normalized nor rotated. Their head count may be below that of the
    // queries, a case fusedAttention leaves to mlx.
    const mx::array v = mx::transpose(heads(vProj_(x), c.kvHeads), swap);
    const mx::array o = fusedAttention(q, k, v, scale_, mask);
    return oProj_(mx::reshape(mx::transpose(o, swap), {batch, length, -1}));
}

Flux2Qwen3MLP::Flux2Qwen3MLP(const Flux2Qwen3Configuration& c)
    : gate_(addChild<nn::UnaryLayer>("gate_proj",
                                     makePlaceholderLinear(c.hiddenSize, c.intermediateSize, false))),
      down_(addChild<nn::UnaryLayer>("down_proj",
                                     makePlaceholderLinear(c.intermediateSize, c.hiddenSize, false))),
      up_(addChild<nn::UnaryLayer>("up_proj",
                                   makePlaceholderLinear(c.hiddenSize, c.intermediateSize, false))) {}

// The SiLU branch acts as a gate, multiplied element by element with the up projection before the
// result is narrowed to hiddenSize.
mx::array Flux2Qwen3MLP::operator()(const mx::array& x) const {
    return down_(mx::multiply(silu(gate_(x)), up_(x)));
}

Flux2Qwen3TransformerBlock::Flux2Qwen3TransformerBlock(const Flux2Qwen3Configuration& c)
    : attention_(addChild("self_attn", std::make_shared<Flux2Qwen3Attention>(c))),
      mlp_(addChild("mlp", std::make_shared<Flux2Qwen3MLP>(c))),
      inputLayerNorm_(addChild("input_layernorm", std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps))),
      postAttentionLayerNorm_(
          addChild("post_attention_layernorm", std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps))) {}

// Each branch reads a normalized input, but its result is added to the unnormalized stream. The
// MLP starts from r, so it sees the attention result.
mx::array Flux2Qwen3TransformerBlock::operator()(const mx::array& x, const AttentionMask& mask) const {
    const mx::array r = mx::add(x, (*attention_)(inputLayerNorm_(x), mask));
    return mx::add(r, (*mlp_)(postAttentionLayerNorm_(r)));
}

// Moves the array out before erasing, since erase invalidates the iterator. The map then holds no
// reference, so the memory can go when the caller drops the array; asking for the same key again
// throws.
mx::array takeWeight(const std::string& key, nn::WeightMap& weights) {
    const auto found = weights.find(key);
    if (found == weights.end()) throw Flux2Qwen3TextEncoderError::missingWeight(key);
    mx::array value = std::move(found->second);
    weights.erase(found);
    return value;
}

// Entry k means the state after k layers, and 0 the embeddings. Asking for 9, 18 and 27 of 36
// layers runs 27 and skips the rest. An entry of 40 is capped at 36 here and then rejected by the
// lookup in encode.
int Flux2Qwen3TextEncoder::layersToRun() const {
    if (hiddenStateLayers.empty()) return configuration.hiddenLayers;
    const int deepest = *std::max_element(hiddenStateLayers.begin(), hiddenStateLayers.end());
    return std::max(0, std::min(configuration.hiddenLayers, deepest));
}

// Both inputs are [B, S], and the result is [B, S, n·hiddenSize] for n requested states. Weights
// of layers that run are removed from the map, while those of deeper layers stay. A failure or
// cancellation midway leaves the map partly emptied, so it must be loaded again before a retry.
mx::array Flux2Qwen3TextEncoder::encode(const mx::array& inputIds, const mx::array& attentionMask,
                                        nn::WeightMap& weights,
                                        const std::function<bool()>& isCancelled) const {
    if (inputIds.ndim() != 2 || attentionMask.ndim() != 2 || inputIds.shape() != attentionMask.shape())
        throw Flux2Qwen3TextEncoderError::invalidInputShape();
    const int batch = inputIds.shape(0), length = inputIds.shape(1);
    const int hiddenSize = configuration.hiddenSize;
    const mx::array ids = mx::flatten(mx::astype(inputIds, mx::int32));

    // Only the prompt's rows of the table are expanded; the packed table is dropped right after.
    mx::array h = [&] {
        const std::string embed = "model.embed_tokens.";
        // Both required entries are checked before either is taken, so a missing one leaves the
        // map untouched.
        if (!weights.count(embed + "weight"))
            throw Flux2Qwen3TextEncoderError::missingWeight(embed + "weight");
        if (!weights.count(embed + "scales"))
            throw Flux2Qwen3TextEncoderError::missingWeight(embed + "scales");
        const mx::array table = takeWeight(embed + "weight", weights);
        const mx::array scales = takeWeight(embed + "scales", weights);
        std::optional<mx::array> offsets;
        if (weights.count(embed + "biases")) offsets = takeWeight(embed + "biases", weights);
        nn::checkPackedWeights({table, scales, offsets}, groupSize, bits, "model.embed_tokens");
        if (static_cast<std::int64_t>(table.shape(1)) * 32 / bits != hiddenSize)
            throw nn::UpdateError(nn::UpdateError::Kind::shapeMismatch, embed + "weight",
                                  "the embedding rows are not " + std::to_string(hiddenSize) + " wide");
        const int tableRows = table.shape(0);
        if (tableRows != configuration.vocabularySize)
            throw nn::UpdateError(nn::UpdateError::Kind::shapeMismatch, embed + "weight",
                                  "the embedding table does not have " +
                                      std::to_string(configuration.vocabularySize) + " rows");
        // The gather reads whatever memory an id points at: an id without a row must never reach it.
        if (ids.size() > 0) {
            // Checking the smallest and largest id covers all of them. item() forces evaluation,
            // so the test finishes before any row is gathered.
            const int smallest = mx::min(ids).item<int>(), largest = mx::max(ids).item<int>();
            if (smallest < 0 || largest >= tableRows)
                throw std::out_of_range("Flux2Qwen3TextEncoder::encode: token id " +
                                        std::to_string(smallest < 0 ? smallest : largest) +
                                        " has no row in the embedding table of " + std::to_string(tableRows));
        }
        const mx::array rowScales = mx::take(scales, ids, 0);
        // A table without biases is treated as having an offset of zero for every group.
        const mx::array rowOffsets = offsets ? mx::take(*offsets, ids, 0) : mx::zeros_like(rowScales);
        mx::array rows =
            mx::dequantize(mx::take(table, ids, 0), rowScales, rowOffsets, groupSize, bits, "affine");
        rows = mx::reshape(rows, {batch, length, hiddenSize});
        // mlx is lazy: without this evaluation the returned rows would keep the whole packed table
        // alive through their graph.
        mx::eval(rows);
        return rows;
    }();
    mx::clear_cache();

    // The set only answers whether a state is needed. Order and repeats are kept in
    // hiddenStateLayers.
    const std::set<int> wanted(hiddenStateLayers.begin(), hiddenStateLayers.end());
    std::unordered_map<int, mx::array> outputs;
    if (wanted.count(0)) outputs.emplace(0, h);

    // Causal and padding parts, −∞ where a query must not look.
    const mx::array positions = mx::arange(0, length, mx::int32);
    // Both constants use the type of h, so the mask does not promote the attention operands.
    const mx::array minusInf = mx::array(-std::numeric_limits<float>::infinity(), h.dtype());
    const mx::array zero = mx::array(0.0f, h.dtype());
    // Rows are queries and columns are keys, and a key later than its query is blocked. For length
    // 3 the first row is 0, -∞, -∞ and the last is all zeros.
    const mx::array causal =
        mx::where(mx::greater(mx::reshape(positions, {1, length}), mx::reshape(positions, {length, 1})),
                  minusInf, zero);
    // Only entries equal to 1 count as tokens; any other value is treated as padding.
    const mx::array padding =
        mx::where(mx::equal(attentionMask, mx::array(1, attentionMask.dtype())), zero, minusInf);
    // Broadcasts to [B, 1, length, length], one mask for all heads. Adding keeps -∞ wherever
    // either part blocks.
    const mx::array mask =
        mx::add(mx::reshape(causal, {1, 1, length, length}), mx::reshape(padding, {batch, 1, 1, length}));
    // Evaluated once here, since every layer uses the same mask.
    mx::eval(mask);
    const AttentionMask maskMode = AttentionMask::fromArray(mask);

    for (int i = 0; i < layersToRun(); ++i) {
        // Cancellation is noticed between layers, before the next layer's weights leave the map.
        // An empty function means the run cannot be cancelled.
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        nn::WeightMap layerWeights;
        for (auto it = weights.begin(); it != weights.end();) {
            if (it->first.rfind(prefix, 0) == 0) {
                // The prefix ends in a dot, so layer 1 does not also collect layer 10. Stripping
                // it leaves paths relative to the block, such as those under self_attn and mlp.
                layerWeights.emplace(it->first.substr(prefix.size()), std::move(it->second));
                it = weights.erase(it);
            } else {
                ++it;
            }
        }
        {
            // The order matters: shapes are checked while the leaves are still placeholder linears
            // with their logical sizes, then the packed layers are set up, then update fills in
            // the weights.
            Flux2Qwen3TransformerBlock block(configuration);
            checkPackedShapes(block, layerWeights, bits);
            quantizedLayer(block, layerWeights, groupSize, bits);
            block.update(layerWeights);
            // Drops the local map's references, so it does not keep this layer's arrays alive
            // beside the block.
            layerWeights.clear();
            block.evalParameters();
            h = block(h, maskMode);
            // h must be computed before the block goes out of scope. Left lazy, it would hold on
            // to the weights of every layer run so far.
            mx::eval(h);
        }
        // The state after layer i has index i + 1, because 0 is the embedding output.
        if (wanted.count(i + 1)) outputs.emplace(i + 1, h);
        mx::clear_cache();
    }

    std::vector<mx::array> taken;
    // Follows the caller's order, so a repeated entry is returned twice. An index that is negative
    // or beyond the layers that ran has no output and throws.
    for (int k : hiddenStateLayers) {
        const auto found = outputs.find(k);
        if (found == outputs.end())
            throw Flux2Qwen3TextEncoderError::missingWeight("layer " + std::to_string(k));
        taken.push_back(found->second);
    }
    const int n = static_cast<int>(taken.size());
    // Stacking gives [B, n, S, D], and the transpose puts the states of one token next to each
    // other before they are flattened. Reshaping without it would mix features of different
    // tokens. Three states of 2560 give 7680 columns.
    return mx::reshape(mx::transpose(mx::stack(taken, 1), {0, 2, 1, 3}), {batch, length, n * hiddenSize});
}

}  // namespace moravel::image
