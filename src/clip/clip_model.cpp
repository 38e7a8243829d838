/*
 * Builds CLIP's text and vision towers, fills them from a model folder and maps token rows or
 * pixels to vectors in one shared projection space. Text goes through embeddings, a causally
 * masked encoder and the state at the end token; pictures go through patches, an unmasked encoder
 * and the state of the class token. Both then pass a projection without bias. Loading sets the
 * weights first and derives the joined attention matrices and the patch kernel afterwards, because
 * these are copies that the forward pass prefers to the layers they came from.
 */
#include "clip/clip_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "clip/clip_error.h"
#include "clip/quick_gelu.h"
#include "nn/activation_kernels.h"

namespace moravel::clip {
namespace {

// [B, S, W] → [B, H, S, d].
mx::array heads(const mx::array& x, int count) {
    // With 8 heads, [2, 77, 512] is split into [2, 77, 8, 64] and turned to [2, 8, 77, 64], so the
    // matrix products run per head.
    return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), count, -1}), {0, 2, 1, 3});
}

// Zero on and below the diagonal, −∞ above: a token sees only what comes before it.
mx::array causalMask(int length) {
    // A column of positions compared with a row of positions broadcasts to a square. For length 3
    // the first row is 0, −∞, −∞ and the last is all zeros; softmax turns each −∞ into a weight of
    // zero.
    const mx::array rows = mx::reshape(mx::arange(length, mx::int32), {length, 1});
    const mx::array columns = mx::reshape(mx::arange(length, mx::int32), {1, length});
    return mx::where(mx::greater(columns, rows), mx::array(-std::numeric_limits<float>::infinity()),
                     mx::array(0.0f));
}

// The convolution's [W, 3, p, p] as the [p·p·3, W] matrix of a product with patches whose values
// run row by row, channels innermost.
mx::array patchKernel(const mx::array& weight) {
    // Moving the channels last before flattening gives the value order of the flattened patches;
    // without it the product would pair weights with the wrong pixels. With the default sizes,
    // [768, 3, 32, 32] becomes [3072, 768].
    const int width = weight.shape(0);
    return mx::transpose(mx::reshape(mx::transpose(weight, {0, 2, 3, 1}), {width, -1}), {1, 0});
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ClipModelError("cannot read " + path.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    // Only a failed read is an error here. An empty file gives an empty string, which the JSON
    // parser in `load` then rejects.
    if (in.bad()) throw ClipModelError("cannot read " + path.filename().string());
    return text.str();
}

}  // namespace

// The scale is one over the root of the head size: width 512 with 8 heads gives 64 per head and a
// scale of 0.125. The width must be a multiple of the heads, which the configuration's decoding
// checks.
ClipAttention::ClipAttention(int width, int heads)
    : heads_(heads),
      scale_(1.0f / std::sqrt(static_cast<float>(width / heads))),
      q_(addChild("q_proj", std::make_shared<nn::Linear>(width, width))),
      k_(addChild("k_proj", std::make_shared<nn::Linear>(width, width))),
      v_(addChild("v_proj", std::make_shared<nn::Linear>(width, width))),
      out_(addChild("out_proj", std::make_shared<nn::Linear>(width, width))) {}

void ClipAttention::prepare() {
    // Linear keeps its weight as [out, in], so stacking on axis 0 gives [3W, W], and the transpose
    // gives the [W, 3W] that a row vector is multiplied by. The order q, k, v is the one the
    // slices in the forward pass rely on.
    mx::array weight = mx::transpose(mx::concatenate({q_->weight(), k_->weight(), v_->weight()}, 0));
    mx::array bias = mx::concatenate({*q_->bias(), *k_->bias(), *v_->bias()}, 0);
    // A transpose is only a strided view, so the values are laid out in their new order once and
    // evaluated here rather than during the first forward pass.
    weight = mx::contiguous(weight);
    mx::eval({weight, bias});
    joined_.emplace(std::move(weight), std::move(bias));
}

mx::array ClipAttention::operator()(const mx::array& x, const std::optional<mx::array>& mask) const {
    std::optional<mx::array> q, k, v;
    // An attention that was not prepared, or input of another type than float32, takes the
    // separate layers below, which compute the same projections.
    if (joined_ && x.dtype() == mx::float32) {
        // One product for the three projections.
        const mx::array qkv = mx::addmm(joined_->second, x, joined_->first);
        const int width = x.shape(2);
        // Part i covers columns i·W up to (i + 1)·W: for width 512, q is 0–511, k is 512–1023 and
        // v is 1024–1535.
        const auto part = [&](int i) {
            return mx::slice(qkv, {0, 0, i * width}, {x.shape(0), x.shape(1), (i + 1) * width});
        };
        // Scaling q before the product equals scaling the scores after it, but touches [B, H, S,
        // d] values instead of [B, H, S, S].
        q = heads(mx::multiply(part(0), mx::array(scale_)), heads_);
        k = heads(part(1), heads_);
        v = heads(part(2), heads_);
    } else {
        q = heads(mx::multiply(q_(x), mx::array(scale_)), heads_);
        k = heads(k_(x), heads_);
        v = heads(v_(x), heads_);
    }
    mx::array scores = mx::matmul(*q, mx::transpose(*k, {0, 1, 3, 2}));
    // The [S, S] mask broadcasts over batch and heads, and must be added before the softmax for
    // its −∞ entries to remove a position.
    if (mask) scores = mx::add(scores, *mask);
    mx::array o = mx::matmul(nn::softmaxLastAxis(scores), *v);
    // Undoes the head split: back to [B, S, H, d], then the last two axes merge into the width.
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {x.shape(0), x.shape(1), -1});
    return out_(o);
}

ClipMlp::ClipMlp(int width, int hidden)
    : fc1_(addChild("fc1", std::make_shared<nn::Linear>(width, hidden))),
      fc2_(addChild("fc2", std::make_shared<nn::Linear>(hidden, width))) {}

mx::array ClipMlp::operator()(const mx::array& x) const {
    return fc2_(quickGelu(fc1_(x)));
}

ClipEncoderLayer::ClipEncoderLayer(const ClipConfiguration::Tower& tower)
    : attention_(addChild("self_attn", std::make_shared<ClipAttention>(tower.width, tower.heads))),
      norm1_(addChild("layer_norm1", std::make_shared<nn::LayerNorm>(tower.width, tower.eps))),
      mlp_(addChild("mlp", std::make_shared<ClipMlp>(tower.width, tower.mlp))),
      norm2_(addChild("layer_norm2", std::make_shared<nn::LayerNorm>(tower.width, tower.eps))) {}

mx::array ClipEncoderLayer::operator()(const mx::array& x, const std::optional<mx::array>& mask) const {
    // Only the branch inputs are normalised, never the sum itself, so the encoder's output still
    // needs the norm that each tower applies after it.
    const mx::array h = mx::add(x, attention_->operator()(norm1_(x), mask));
    return mx::add(h, mlp_(norm2_(h)));
}

ClipEncoder::ClipEncoder(const ClipConfiguration::Tower& tower) {
    auto list = std::make_shared<nn::ModuleList>();
    // Each layer is both appended to the list, which registers it under "layers", and kept as a
    // typed handle, which the forward pass calls in order.
    for (int i = 0; i < tower.layers; ++i)
        layers_.push_back(list->append(std::make_shared<ClipEncoderLayer>(tower)));
    addChild("layers", std::move(list));
}

void ClipEncoder::prepare() {
    for (const auto& layer : layers_) layer->prepare();
}

mx::array ClipEncoder::operator()(mx::array x, const std::optional<mx::array>& mask) const {
    for (const auto& layer : layers_) x = (*layer)(x, mask);
    return x;
}

ClipTextEmbeddings::ClipTextEmbeddings(const ClipConfiguration& c)
    : tokens_(addChild("token_embedding", std::make_shared<nn::Embedding>(c.vocabulary, c.text.width))),
      positions_(addChild("position_embedding", std::make_shared<nn::Embedding>(c.context, c.text.width))) {}

mx::array ClipTextEmbeddings::operator()(const mx::array& ids) const {
    const int length = ids.shape(1);
    // Takes the first S rows of the position table, which broadcast over the batch. S must not
    // exceed the context; `textEmbeddings` refuses longer rows.
    const mx::array positions =
        mx::slice(positions_->weight(), {0, 0}, {length, positions_->weight().shape(1)});
    return mx::add(tokens_(ids), positions);
}

ClipVisionEmbeddings::PatchEmbedding::PatchEmbedding(int width, int patch)
    : weight(addParameter("weight", mx::zeros({width, 3, patch, patch}))) {}

// The position table has one row per patch and one for the class token: 224 / 32 gives 7 per side,
// so 49 + 1 = 50 rows.
ClipVisionEmbeddings::ClipVisionEmbeddings(const ClipConfiguration& c)
    : configuration_(c),
      classEmbedding_(addParameter("class_embedding", mx::zeros({c.vision.width}))),
      patches_(addChild("patch_embedding", std::make_shared<PatchEmbedding>(c.vision.width, c.patchSize))),
      positions_(addChild(
          "position_embedding",
          std::make_shared<nn::Embedding>(c.patchesPerSide() * c.patchesPerSide() + 1, c.vision.width))) {}

void ClipVisionEmbeddings::prepare() {
    kernel_ = mx::contiguous(patchKernel(*patches_->weight));
    mx::eval(*kernel_);
}

mx::array ClipVisionEmbeddings::operator()(const mx::array& pixels) const {
    const int batch = pixels.shape(0);
    const int side = configuration_.patchesPerSide();
    const int patch = configuration_.patchSize;
    const int width = configuration_.vision.width;
    // [B, n·p, n·p, 3] → [B, n·n, p·p·3], each patch's values row by row, channels innermost.
    mx::array x = mx::reshape(pixels, {batch, side, patch, side, patch, 3});
    // Swapping the two middle axes brings each patch's own rows together. For the default sizes
    // [B, 7, 32, 7, 32, 3] becomes [B, 7, 7, 32, 32, 3] and then [B, 49, 3072]; without the swap,
    // a group would mix strips of neighbouring patches.
    x = mx::reshape(mx::transpose(x, {0, 1, 3, 2, 4, 5}), {batch, side * side, patch * patch * 3});
    // The file's [W, 3, p, p] in the same order: [p·p·3, W].
    x = mx::matmul(x, kernel_ ? *kernel_ : patchKernel(*patches_->weight));
    const mx::array cls = mx::broadcast_to(mx::reshape(*classEmbedding_, {1, 1, width}), {batch, 1, width});
    // The class token must come first: it takes position row 0, and the vision transformer reads
    // its result from index 0.
    return mx::add(mx::concatenate({cls, x}, 1), positions_->weight());
}

ClipTextTransformer::ClipTextTransformer(const ClipConfiguration& c)
    : embeddings_(addChild("embeddings", std::make_shared<ClipTextEmbeddings>(c))),
      encoder_(addChild("encoder", std::make_shared<ClipEncoder>(c.text))),
      finalNorm_(addChild("final_layer_norm", std::make_shared<nn::LayerNorm>(c.text.width, c.text.eps))) {}

// `endPositions` needs one index per row of ids. Padding behind that index cannot change the
// result, because the causal mask hides later tokens from it.
mx::array ClipTextTransformer::operator()(const mx::array& ids, const std::vector<int>& endPositions) const {
    const int length = ids.shape(1);
    mx::array x = (*encoder_)(embeddings_->operator()(ids), causalMask(length));
    x = finalNorm_(x);
    // Shaped [B, 1, 1], the indices broadcast across the width and pick one whole state per row;
    // the squeeze then drops the length axis.
    const mx::array at = mx::reshape(
        mx::array(endPositions.data(), {static_cast<int>(endPositions.size())}, mx::int32), {-1, 1, 1});
    return mx::squeeze(mx::take_along_axis(x, at, 1), 1);
}

ClipVisionTransformer::ClipVisionTransformer(const ClipConfiguration& c)
    : embeddings_(addChild("embeddings", std::make_shared<ClipVisionEmbeddings>(c))),
      preNorm_(addChild("pre_layrnorm", std::make_shared<nn::LayerNorm>(c.vision.width, c.vision.eps))),
      postNorm_(addChild("post_layernorm", std::make_shared<nn::LayerNorm>(c.vision.width, c.vision.eps))),
      encoder_(addChild("encoder", std::make_shared<ClipEncoder>(c.vision))) {}

mx::array ClipVisionTransformer::operator()(const mx::array& pixels) const {
    mx::array x = preNorm_(embeddings_->operator()(pixels));
    x = (*encoder_)(x, std::nullopt);
    // Without a mask the class token attends to all patches, so its state alone stands for the
    // picture and the patch states are dropped before the last norm.
    const mx::array cls = mx::slice(x, {0, 0, 0}, {x.shape(0), 1, x.shape(2)});
    return postNorm_(mx::squeeze(cls, 1));
}

ClipModel::ClipModel(const ClipConfiguration& c)
    : configuration_(c),
      text_(addChild("text_model", std::make_shared<ClipTextTransformer>(c))),
      vision_(addChild("vision_model", std::make_shared<ClipVisionTransformer>(c))),
      visualProjection_(
          addChild("visual_projection", std::make_shared<nn::Linear>(c.vision.width, c.projection, false))),
      textProjection_(
          addChild("text_projection", std::make_shared<nn::Linear>(c.text.width, c.projection, false))),
      logitScale_(addParameter("logit_scale", mx::array(std::log(1 / 0.07f)))) {}

// Builds the model only after the configuration has decoded and the weights have been read, so a
// bad folder fails early. Decoding stays outside the JSON try block, which keeps its specific
// messages.
std::unique_ptr<ClipModel> ClipModel::load(const std::filesystem::path& folder) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(readText(folder / "config.json"));
    } catch (const nlohmann::json::exception&) {
        throw ClipModelError("config.json is not JSON");
    }
    const auto configuration = ClipConfiguration::decode(json);
    const auto weightsFile = folder / "model.safetensors";
    if (!std::filesystem::is_regular_file(weightsFile)) throw ClipModelError("cannot read model.safetensors");
    nn::WeightMap weights;
    try {
        weights = mx::load_safetensors(weightsFile.string(), mx::Device::cpu).first;
    } catch (const std::exception& error) {
        throw ClipModelError(std::string("model.safetensors cannot be read: ") + error.what());
    }
    // These buffers have no parameter in the model, so they must go before the strict update,
    // which would refuse them as unknown keys.
    weights.erase("text_model.embeddings.position_ids");
    weights.erase("vision_model.embeddings.position_ids");
    // Half-precision files are widened because the joined attention path runs only for float32
    // input; integer arrays are left as they are.
    for (auto& [key, value] : weights)
        if (mx::issubdtype(value.dtype(), mx::floating) && value.dtype() != mx::float32)
            value = mx::astype(value, mx::float32);
    auto model = std::make_unique<ClipModel>(configuration);
    model->update(weights);
    model->eval();
    model->evalParameters();
    // Has to follow the update, since it copies the weights; run earlier it would capture the
    // constructor's initial values.
    model->prepare();
    return model;
}

// The result is a lazy MLX array: nothing is computed until the caller evaluates it.
mx::array ClipModel::imageEmbeddings(const mx::array& pixels) const {
    return visualProjection_((*vision_)(pixels));
}

// Pads the rows to the longest one and notes where each ends. With end token 9, rows 5 9 and 5 3 7
// 9 become 5 9 9 9 and 5 3 7 9, with end positions 1 and 3.
mx::array ClipModel::textEmbeddings(const std::vector<std::vector<std::int32_t>>& rows,
                                    std::int32_t endId) const {
    std::size_t length = 0;
    for (const auto& row : rows) length = std::max(length, row.size());
    std::vector<std::int32_t> ids;
    std::vector<int> ends;
    ids.reserve(rows.size() * length);
    for (const auto& row : rows) {
        // The first end token counts, so a row already padded with end tokens gives the same
        // position as an unpadded one.
        const auto end = std::find(row.begin(), row.end(), endId);
        if (row.empty() || end == row.end() || row.size() > static_cast<std::size_t>(configuration_.context))
            throw std::invalid_argument(
                "ClipModel::textEmbeddings: a row without its end token or past the context");
        ends.push_back(static_cast<int>(end - row.begin()));
        ids.insert(ids.end(), row.begin(), row.end());
        ids.insert(ids.end(), length - row.size(), endId);
    }
    const mx::array batch(ids.data(), {static_cast<int>(rows.size()), static_cast<int>(length)}, mx::int32);
    return textProjection_((*text_)(batch, ends));
}

void ClipModel::prepare() {
    text_->prepare();
    vision_->prepare();
}

// The parameter holds a logarithm, so the constructor's value of about 2.66 reads as 1 / 0.07,
// roughly 14.3. Fetching the number forces an evaluation on each call.
float ClipModel::logitScale() const {
    return mx::exp(*logitScale_).item<float>();
}

}  // namespace moravel::clip
