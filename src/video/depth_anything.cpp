/*
 * Turns an RGB picture into a depth map with one value per pixel, using a vision transformer whose
 * sizes come from "config.json" and whose weights come from "model.safetensors". readConfig checks
 * the sizes first, because the constructor and the forward pass divide and index by them without
 * checking again. The constructor builds a tree of named modules, and load fills that tree by name
 * before the first picture. A picture is cut into patches and run through the blocks; the outputs
 * of chosen blocks become maps of different scales, which are fused from the last to the first and
 * reduced to one channel. The model keeps the position table of the last grid size between calls.
 */
#include "video/depth_anything.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "nn/linear.h"
#include "nn/module.h"
#include "nn/normalization.h"

namespace moravel::video {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using nn::Child;
using nn::Conv2d;
using nn::LayerNorm;
using nn::Linear;

// The shapes of the model, from its "config.json" with the defaults of the published layout.
struct Config {
    // Must be a multiple of heads, since each head works on hidden / heads channels: 384 / 6 = 64.
    int hidden = 384;
    int layers = 12;
    int heads = 6;
    int mlpRatio = 4;
    float eps = 1e-6f;
    // Together with patch this fixes the length of the position table: 518 / 14 = 37 patches a
    // side, so 37 · 37 + 1 = 1370 rows.
    int imageSize = 518;
    int patch = 14;
    // Block numbers counted from 1, so 12 means the output of the last of 12 blocks. Features are
    // collected in block order, so the numbers must ascend for entry k to meet neck[k] and
    // factors[k].
    std::vector<int> outIndices{9, 10, 11, 12};
    std::vector<int> neck{48, 96, 192, 384};
    // Scale of each map against the patch grid. A 37 × 37 grid becomes 148, 74, 37 and 19 cells a
    // side; the last is 19 because the padded stride-2 convolution rounds up.
    std::vector<double> factors{4, 2, 1, 0.5};
    int fusion = 64;
    int head = 32;
    float maxDepth = 1;
};

// Being noreturn lets field end in its catch branch without returning a value.
[[noreturn]] void badConfig(const std::string& what) {
    throw DepthModelError("config.json: " + what);
}

// A missing key and an explicit null both give the fallback, while a value that cannot be
// converted throws. T follows the fallback's type unless the caller names it.
template <class T>
T field(const nlohmann::json& object, const char* key, T fallback) {
    // The presence test has to come first: operator[] on a const JSON object requires the key to
    // exist.
    if (!object.contains(key) || object[key].is_null()) return fallback;
    try {
        return object[key].get<T>();
    } catch (const nlohmann::json::exception&) {
        badConfig(std::string("\"") + key + "\" has the wrong type");
    }
}

// Reads each value over the defaults in Config, then checks them all, so that a returned Config
// can be used for shapes and divisions as it is.
Config readConfig(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DepthModelError("config.json cannot be read");
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception&) {
        badConfig("not JSON");
    }
    if (!json.is_object()) badConfig("not an object");
    // Without the key, an empty object stands in and every backbone field keeps its default. An
    // explicit null is not an object and is refused below.
    const nlohmann::json backbone = json.contains("backbone_config") ? json["backbone_config"] : nlohmann::json::object();
    if (!backbone.is_object()) badConfig("\"backbone_config\" is not an object");
    Config c;
    c.hidden = field(backbone, "hidden_size", c.hidden);
    c.layers = field(backbone, "num_hidden_layers", c.layers);
    c.heads = field(backbone, "num_attention_heads", c.heads);
    c.mlpRatio = field(backbone, "mlp_ratio", c.mlpRatio);
    c.eps = field(backbone, "layer_norm_eps", c.eps);
    c.imageSize = field(backbone, "image_size", c.imageSize);
    c.patch = field(backbone, "patch_size", c.patch);
    c.outIndices = field(backbone, "out_indices", c.outIndices);
    c.neck = field(json, "neck_hidden_sizes", c.neck);
    c.factors = field(json, "reassemble_factors", c.factors);
    c.fusion = field(json, "fusion_hidden_size", c.fusion);
    c.head = field(json, "head_hidden_size", c.head);
    c.maxDepth = field(json, "max_depth", c.maxDepth);
    // These values may appear a second time at the top level. Passing the value already read as
    // the fallback makes an absent copy agree, so only a real contradiction fails.
    if (field(json, "patch_size", c.patch) != c.patch) badConfig("the patch sizes differ");
    if (field(json, "reassemble_hidden_size", c.hidden) != c.hidden) badConfig("\"reassemble_hidden_size\" differs");
    if (field<std::string>(json, "depth_estimation_type", "relative") != "relative")
        badConfig("only relative depth is supported");
    // -1 selects the last fused map, the one the forward pass hands to the head.
    if (field(json, "head_in_index", -1) != -1) badConfig("\"head_in_index\" must be -1");
    if (field(backbone, "use_swiglu_ffn", false)) badConfig("SwiGLU blocks are not supported");
    if (field<std::string>(backbone, "hidden_act", "gelu") != "gelu") badConfig("only GELU is supported");

    const auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    // The range test on heads stands before the remainder, so a zero never divides. imageSize of
    // at least patch gives a grid of one cell or more, fusion of at least 2 survives the halving
    // in the head, and !(eps > 0) also refuses NaN.
    if (!within(c.hidden, 1, 8192) || !within(c.heads, 1, 256) || c.hidden % c.heads != 0 ||
        !within(c.layers, 1, 256) || !within(c.mlpRatio, 1, 16) || !within(c.patch, 1, 64) ||
        !within(c.imageSize, c.patch, 8192) || !within(c.fusion, 2, 8192) || !within(c.head, 1, 8192) ||
        !(c.eps > 0) || !std::isfinite(c.maxDepth))
        badConfig("a size is out of range");
    // The three lists are walked with one index, so their lengths must agree. At least one entry
    // is needed, or the fusion loop would leave nothing for the head.
    if (c.neck.empty() || c.neck.size() > 8 || c.neck.size() != c.factors.size() ||
        c.neck.size() != c.outIndices.size())
        badConfig("the neck sizes, factors and out indices do not match");
    for (const int n : c.neck)
        if (!within(n, 1, 8192)) badConfig("a neck size is out of range");
    // 0 is refused because the forward pass compares with i + 1 and would never collect it,
    // leaving fewer maps than fusion layers.
    for (const int i : c.outIndices)
        if (!within(i, 1, c.layers)) badConfig("an out index is out of range");
    // The factor becomes an integer kernel size or stride, so it or its inverse must be whole: 4
    // and 0.5 pass, while 1.5 and 0.4 (inverse 2.5) fail.
    for (const double f : c.factors) {
        const bool up = f > 1 && f == std::floor(f) && f <= 16;
        const bool down = f > 0 && f < 1 && 1 / f == std::floor(1 / f) && 1 / f <= 16;
        if (!up && !down && f != 1) badConfig("a reassemble factor is not a whole ratio");
    }
    return c;
}

// A node of the key tree with the adding calls open to the builders below.
class Node : public nn::Module {
public:
    using nn::Module::addChild;
    using nn::Module::addParameter;
};

// Applies one padding and one stride to both axes; a 3 × 3 kernel with padding 1 and stride 1
// keeps height and width.
Conv2d::Options padded(int padding, bool bias = true, int stride = 1) {
    Conv2d::Options o;
    o.padding = {padding, padding};
    o.stride = {stride, stride};
    o.bias = bias;
    return o;
}

// The exact form, x / 2 · (1 + erf(x / √2)), not the tanh approximation; x = 1 gives about 0.841.
mx::array gelu(const mx::array& x) {
    return mx::multiply(mx::multiply(x, mx::array(0.5f)),
                        mx::add(mx::array(1.0f), mx::erf(mx::multiply(x, mx::array(float(M_SQRT1_2))))));
}

mx::array relu(const mx::array& x) {
    return mx::maximum(x, mx::array(0.0f));
}

// [out, in] weights that resample one axis, as a matrix product.
mx::array bilinearMatrix(int in, int out, bool alignCorners) {
    // Row i holds the weights of output i over the inputs, and each row sums to 1.
    std::vector<float> m(static_cast<std::size_t>(in) * out, 0.0f);
    for (int i = 0; i < out; ++i) {
        // With aligned corners the end samples coincide: in = 3, out = 5 puts output 1 at 1 · 2 /
        // 4 = 0.5, half of inputs 0 and 1. Otherwise pixel centres are matched: in = 2, out = 4
        // puts output 1 at 1.5 · 2 / 4 − 0.5 = 0.25, and output 0 is raised from −0.25 to 0. A
        // single aligned output takes input 0, which avoids dividing by zero.
        double src = alignCorners ? (out > 1 ? static_cast<double>(i) * (in - 1) / (out - 1) : 0.0)
                                  : std::max((i + 0.5) * in / out - 0.5, 0.0);
        const int i0 = std::min(static_cast<int>(std::floor(src)), in - 1);
        const int i1 = std::min(i0 + 1, in - 1);
        const double t = src - i0;
        // Adding matters at the far edge, where i0 and i1 are the same column: in = 2, out = 4,
        // output 3 lies at 1.25, and 0.75 + 0.25 both land in column 1.
        m[static_cast<std::size_t>(i) * in + i0] += static_cast<float>(1 - t);
        m[static_cast<std::size_t>(i) * in + i1] += static_cast<float>(t);
    }
    return mx::array(m.data(), {out, in}, mx::float32);
}

// Bicubic (a = −0.75) with half-pixel centres and indices clamped to the edges, unclamped
// source positions.
std::vector<double> bicubicMatrix(int in, int out) {
    constexpr double a = -0.75;
    // The two pieces of the cubic kernel: near serves distances up to 1, far those from 1 to 2.
    // Halfway between samples they give 0.59375 and −0.09375, and two of each sum to 1.
    const auto near = [](double x) { return ((a + 2) * x - (a + 3)) * x * x + 1; };
    const auto far = [](double x) { return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a; };
    std::vector<double> m(static_cast<std::size_t>(in) * out, 0.0);
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
        const double src = (i + 0.5) * scale - 0.5;
        // The floor must precede the cast, since src can be negative: in = 2, out = 4 puts output
        // 0 at −0.25, giving x0 = −1 and t = 0.75. Plain truncation would give 0 and a negative t.
        const int x0 = static_cast<int>(std::floor(src));
        const double t = src - x0;
        const double w[4] = {far(t + 1), near(t), near(1 - t), far(2 - t)};
        // Taps outside the input fall on the edge column, so weights are added up. For in = 4, out
        // = 2, output 0 lies at 0.5 and taps −1 and 0 both go to column 0, as −0.09375 + 0.59375 =
        // 0.5.
        for (int k = 0; k < 4; ++k)
            m[static_cast<std::size_t>(i) * in + std::clamp(x0 - 1 + k, 0, in - 1)] += w[k];
    }
    return m;
}

// x [1, H, W, C] resampled to [1, outH, outW, C] by a row matrix and a column matrix.
mx::array resample(const mx::array& x, const mx::array& rows, const mx::array& columns) {
    // The two axes are handled in turn. Folding width and channels together lets one product mix
    // the rows of every column and channel; the transpose then brings width to the front for the
    // second product, and the last one restores the order. The batch size must be 1.
    const int h = x.shape(1), w = x.shape(2), c = x.shape(3);
    const int oh = rows.shape(0), ow = columns.shape(0);
    auto y = mx::matmul(rows, mx::reshape(x, {h, w * c}));                      // [oh, w·c]
    y = mx::reshape(mx::transpose(mx::reshape(y, {oh, w, c}), {1, 0, 2}), {w, oh * c});
    y = mx::matmul(columns, y);                                                  // [ow, oh·c]
    return mx::reshape(mx::transpose(mx::reshape(y, {ow, oh, c}), {1, 0, 2}), {1, oh, ow, c});
}

mx::array resizeBilinear(const mx::array& x, int height, int width, bool alignCorners) {
    // At equal sizes the aligned case goes through identity matrices and yields the same values.
    if (x.shape(1) == height && x.shape(2) == width && !alignCorners) return x;
    return resample(x, bilinearMatrix(x.shape(1), height, alignCorners), bilinearMatrix(x.shape(2), width, alignCorners));
}

// A transposed convolution whose stride equals its kernel: every input pixel becomes its own
// k × k block. The weight keeps the file's layout [in, out, k, k].
class BlockTranspose : public nn::UnaryLayer {
public:
    // The input and output channel counts are equal here, and k is the whole reassemble factor.
    BlockTranspose(int channels, int k)
        : k_(k), weight_(addParameter("weight", mx::zeros({channels, channels, k, k}))),
          bias_(addParameter("bias", mx::zeros({channels}))) {}
    std::string typeName() const override { return "ConvTranspose2d"; }
    mx::array operator()(const mx::array& x) const override {
        const int h = x.shape(1), w = x.shape(2), in = x.shape(3), out = weight_->shape(1);
        // Each pixel's channels are multiplied by the weight flattened to [in, out·k·k], which
        // yields that pixel's whole block in one row. Blocks do not overlap because stride and
        // kernel are equal, so no summing is needed.
        auto y = mx::matmul(mx::reshape(x, {h * w, in}), mx::reshape(*weight_, {in, out * k_ * k_}));
        // Puts each block axis right after its image axis, so the reshape below interleaves them:
        // a 37 × 37 map with k = 4 becomes 148 × 148.
        y = mx::transpose(mx::reshape(y, {h, w, out, k_, k_}), {0, 3, 1, 4, 2});  // [h, k, w, k, out]
        return mx::add(mx::reshape(y, {1, h * k_, w * k_, out}), *bias_);
    }

private:
    int k_;
    nn::Param weight_;
    nn::Param bias_;
};

// Stands in for a factor of 1, so that resizes_ has an entry for each map and keeps the index of
// projections_ and convs_.
class Identity : public nn::UnaryLayer {
public:
    std::string typeName() const override { return "Identity"; }
    mx::array operator()(const mx::array& x) const override { return x; }
};

template <class T>
std::shared_ptr<T> add(nn::Module& parent, const std::string& name, std::shared_ptr<T> module);

// Holds its modules by pointer: loading replaces their arrays, never the modules themselves.
struct Block {
    // One transformer block: norm1 to dense with scale1 form the attention half, norm2 to fc2 with
    // scale2 the feed-forward half. The scale nodes hold one factor per channel under "lambda1".
    std::shared_ptr<LayerNorm> norm1, norm2;
    std::shared_ptr<Linear> query, key, value, dense, fc1, fc2;
    std::shared_ptr<Node> scale1, scale2;
};

// Activates before each convolution and adds the input back, which needs both convolutions to keep
// channels and size.
struct Residual {
    std::shared_ptr<Conv2d> conv1, conv2;
    mx::array operator()(const mx::array& x) const {
        return mx::add((*conv2)(relu((*conv1)(relu(x)))), x);
    }
};

// One fusion step. The first step has no earlier result to join, so its residual1 takes weights
// but is not run.
struct Fusion {
    std::shared_ptr<Conv2d> projection;
    Residual residual1, residual2;
};

template <class T>
std::shared_ptr<T> add(nn::Module& parent, const std::string& name, std::shared_ptr<T> module) {
    // addChild is opened up by Node, hence the cast; the parent must have been created as a Node.
    // The returned pointer is the same object the tree holds, so loading through the tree reaches
    // the caller's copy too.
    static_cast<Node&>(parent).addChild(name, module);
    return module;
}

Residual residualUnder(Node& parent, const char* name, int channels) {
    auto node = add(parent, name, std::make_shared<Node>());
    return {add(*node, "convolution1", std::make_shared<Conv2d>(channels, channels, 3, padded(1))),
            add(*node, "convolution2", std::make_shared<Conv2d>(channels, channels, 3, padded(1)))};
}

// Holds each module twice: in the tree under root_, by which load finds it, and in typed members,
// by which the forward pass calls it.
class DepthAnythingV2 {
public:
    // The child names form the dotted paths that load looks up in the weight file, for example
    // "backbone.embeddings.patch_embeddings.projection", so changing a name cuts that module off
    // from its weights. The zeros and ones only set shapes until load runs.
    explicit DepthAnythingV2(const Config& config) : config_(config), root_(std::make_shared<Node>()) {
        const int d = config.hidden, grid = config.imageSize / config.patch;
        auto backbone = add(*root_, "backbone", std::make_shared<Node>());
        embeddings_ = add(*backbone, "embeddings", std::make_shared<Node>());
        embeddings_->addParameter("cls_token", mx::zeros({1, 1, d}));
        // The forward pass does not read this; it gives the key a place in the tree.
        embeddings_->addParameter("mask_token", mx::zeros({1, d}));
        embeddings_->addParameter("position_embeddings", mx::zeros({1, 1 + grid * grid, d}));
        auto patches = add(*embeddings_, "patch_embeddings", std::make_shared<Node>());
        // Never called as a layer: the forward pass takes its weight and bias and does the same
        // work as one matrix product.
        patch_ = add(*patches, "projection", std::make_shared<Conv2d>(3, d, config.patch, padded(0, true, config.patch)));

        auto encoder = add(*backbone, "encoder", std::make_shared<Node>());
        auto layers = add(*encoder, "layer", std::make_shared<nn::ModuleList>());
        for (int i = 0; i < config.layers; ++i) {
            auto layer = std::make_shared<Node>();
            layers->append(layer);
            Block b;
            b.norm1 = add(*layer, "norm1", std::make_shared<LayerNorm>(d, config.eps));
            auto attention = add(*layer, "attention", std::make_shared<Node>());
            auto self = add(*attention, "attention", std::make_shared<Node>());
            b.query = add(*self, "query", std::make_shared<Linear>(d, d));
            b.key = add(*self, "key", std::make_shared<Linear>(d, d));
            b.value = add(*self, "value", std::make_shared<Linear>(d, d));
            auto output = add(*attention, "output", std::make_shared<Node>());
            b.dense = add(*output, "dense", std::make_shared<Linear>(d, d));
            b.scale1 = add(*layer, "layer_scale1", std::make_shared<Node>());
            b.scale1->addParameter("lambda1", mx::ones({d}));
            b.norm2 = add(*layer, "norm2", std::make_shared<LayerNorm>(d, config.eps));
            auto mlp = add(*layer, "mlp", std::make_shared<Node>());
            b.fc1 = add(*mlp, "fc1", std::make_shared<Linear>(d, d * config.mlpRatio));
            b.fc2 = add(*mlp, "fc2", std::make_shared<Linear>(d * config.mlpRatio, d));
            b.scale2 = add(*layer, "layer_scale2", std::make_shared<Node>());
            b.scale2->addParameter("lambda1", mx::ones({d}));
            blocks_.push_back(b);
        }
        layernorm_ = add(*backbone, "layernorm", std::make_shared<LayerNorm>(d, config.eps));

        auto neck = add(*root_, "neck", std::make_shared<Node>());
        auto reassemble = add(*neck, "reassemble_stage", std::make_shared<Node>());
        auto reassembleLayers = add(*reassemble, "layers", std::make_shared<nn::ModuleList>());
        auto convs = add(*neck, "convs", std::make_shared<nn::ModuleList>());
        for (std::size_t i = 0; i < config.neck.size(); ++i) {
            const int channels = config.neck[i];
            const double f = config.factors[i];
            auto layer = std::make_shared<Node>();
            reassembleLayers->append(layer);
            projections_.push_back(add(*layer, "projection", std::make_shared<Conv2d>(d, channels, 1)));
            std::shared_ptr<nn::UnaryLayer> resize;
            // Factor 4 gives a transposed convolution with 4 × 4 blocks, 0.5 a convolution with
            // stride 2, and 1 leaves the map alone.
            if (f > 1)
                resize = std::make_shared<BlockTranspose>(channels, static_cast<int>(f));
            else if (f < 1)
                resize = std::make_shared<Conv2d>(channels, channels, 3,
                                                  padded(1, true, static_cast<int>(std::lround(1 / f))));
            else
                resize = std::make_shared<Identity>();
            resizes_.push_back(add(*layer, "resize", resize));
            // Brings every map to the same channel count, whatever its neck size, so that the
            // fusion steps can add them. It has no bias.
            auto conv = std::make_shared<Conv2d>(channels, config.fusion, 3, padded(1, false));
            convs->append(conv);
            convs_.push_back(conv);
        }
        auto fusionStage = add(*neck, "fusion_stage", std::make_shared<Node>());
        auto fusionLayers = add(*fusionStage, "layers", std::make_shared<nn::ModuleList>());
        for (std::size_t i = 0; i < config.neck.size(); ++i) {
            auto layer = std::make_shared<Node>();
            fusionLayers->append(layer);
            Fusion f;
            f.projection = add(*layer, "projection", std::make_shared<Conv2d>(config.fusion, config.fusion, 1));
            f.residual1 = residualUnder(*layer, "residual_layer1", config.fusion);
            f.residual2 = residualUnder(*layer, "residual_layer2", config.fusion);
            fusions_.push_back(f);
        }

        auto head = add(*root_, "head", std::make_shared<Node>());
        head1_ = add(*head, "conv1", std::make_shared<Conv2d>(config.fusion, config.fusion / 2, 3, padded(1)));
        head2_ = add(*head, "conv2", std::make_shared<Conv2d>(config.fusion / 2, config.head, 3, padded(1)));
        head3_ = add(*head, "conv3", std::make_shared<Conv2d>(config.head, 1, 1));
        root_->eval();
    }

    // The file's convolution weights are [out, in, kH, kW]; the layers take [out, kH, kW, in].
    void load(nn::WeightMap weights) {
        // Only Conv2d modules are turned. BlockTranspose is another type and computes with the
        // file's own layout, and linear weights are left alone as well. Paths without a four-axis
        // weight are skipped.
        for (const auto& [path, module] : root_->namedModules()) {
            if (!dynamic_cast<Conv2d*>(module.get())) continue;
            const auto found = weights.find(path + ".weight");
            if (found != weights.end() && found->second.ndim() == 4)
                found->second = mx::transpose(found->second, {0, 2, 3, 1});
        }
        // Has to follow the transposes, so that the layers receive arrays in their own layout.
        root_->update(weights);
        root_->setDtype(mx::float32);
        root_->evalParameters();
    }

    // Not const, because positionsFor may replace the stored position table.
    DepthMap operator()(const RGBImage& image) {
        const int p = config_.patch;
        // The lower bounds also refuse zero and negative sides, before the byte count is computed
        // from them. A 518 × 392 picture with patch 14 passes and gives 37 × 28 = 1036 patches.
        if (image.width < p || image.height < p || image.width % p != 0 || image.height % p != 0 ||
            image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
            throw std::invalid_argument("the depth model takes a picture whose sides are multiples of " +
                                        std::to_string(p));
        const int gh = image.height / p, gw = image.width / p, d = config_.hidden;

        // ImageNet's mean and deviation, as the model was trained.
        static constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
        static constexpr float deviation[3] = {0.229f, 0.224f, 0.225f};
        std::vector<float> values(image.pixels.size());
        // Pixels are interleaved, so i % 3 is the channel; a red byte of 255 becomes (1 − 0.485) /
        // 0.229, about 2.25.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = (image.pixels[i] / 255.0f - mean[i % 3]) / deviation[i % 3];
        const mx::array pixels(values.data(), {1, image.height, image.width, 3}, mx::float32);

        // Patches as one product: [gh·gw, p·p·3] by the projection's [d, p, p, 3].
        auto x = mx::reshape(pixels, {gh, p, gw, p, 3});
        // Gathers each patch into one row ordered by row, column and colour. That is the order of
        // the projection weight after load has transposed it, so the product below equals a
        // convolution with stride p.
        x = mx::reshape(mx::transpose(x, {0, 2, 1, 3, 4}), {gh * gw, p * p * 3});
        x = mx::add(mx::matmul(x, mx::transpose(mx::reshape(patch_->weight(), {d, p * p * 3}))),
                    *patch_->parameter("bias"));
        // The class token goes first because row 0 of the position table belongs to it.
        x = mx::concatenate({mx::reshape(*embeddings_->parameter("cls_token"), {1, d}), x}, 0);
        x = mx::expand_dims(mx::add(x, positionsFor(gh, gw)), 0);  // [1, 1 + gh·gw, d]

        std::vector<mx::array> features;
        const int heads = config_.heads, hd = d / heads, tokens = 1 + gh * gw;
        // Scaling the queries before the product equals dividing the scores by √hd; with 64
        // channels a head the factor is 1/8.
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        for (int i = 0; i < config_.layers; ++i) {
            const Block& b = blocks_[i];
            const auto h = (*b.norm1)(x);
            const auto split = [&](const mx::array& t) {
                return mx::transpose(mx::reshape(t, {1, tokens, heads, hd}), {0, 2, 1, 3});
            };
            // The softmax as one threaded pass over the scores (the library's own runs one lane).
            const auto scores = mx::matmul(mx::multiply(split((*b.query)(h)), mx::array(scale)),
                                           mx::swapaxes(split((*b.key)(h)), -1, -2));
            auto a = mx::matmul(nn::softmaxLastAxis(scores), split((*b.value)(h)));
            a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, tokens, d});
            x = mx::add(x, mx::multiply((*b.dense)(a), *b.scale1->parameter("lambda1")));
            x = mx::add(x, mx::multiply((*b.fc2)(gelu((*b.fc1)((*b.norm2)(x)))), *b.scale2->parameter("lambda1")));
            // MLX is lazy, so evaluating here keeps the graph to one block instead of letting it
            // grow through all of them.
            mx::eval(x);
            // The collected copy is normalised, while x goes on to the next block as it is. Each
            // index lies within 1 to layers, so there is one feature per neck entry.
            for (std::size_t k = 0; k < config_.outIndices.size(); ++k)
                if (config_.outIndices[k] == i + 1) features.push_back((*layernorm_)(x));
        }

        std::vector<mx::array> maps;
        for (std::size_t k = 0; k < features.size(); ++k) {
            // Drops the class token, which has no place in the grid; the remaining gh · gw rows
            // fold back into an image.
            auto f = mx::slice(features[k], {0, 1, 0}, {1, tokens, d});
            f = mx::reshape(f, {1, gh, gw, d});
            f = (*resizes_[k])((*projections_[k])(f));
            maps.push_back((*convs_[k])(f));
        }
        std::optional<mx::array> fused;
        const int n = static_cast<int>(maps.size());
        for (int k = 0; k < n; ++k) {
            // Starts from the last map and walks towards the first, while the fusion layers are
            // taken in ascending order.
            const mx::array& map = maps[n - 1 - k];
            const Fusion& f = fusions_[k];
            mx::array h = map;
            if (fused) {
                auto residual = map;
                // The previous pass already resized its result to this map's height and width, and
                // both have the fusion channel count, so the shapes agree in this loop.
                if (residual.shape() != fused->shape())
                    residual = resizeBilinear(residual, fused->shape(1), fused->shape(2), false);
                h = mx::add(*fused, f.residual1(residual));
            }
            h = f.residual2(h);
            // The target is the size of the next map, or double the current size at the end: a 37
            // × 37 grid runs 19, 37, 74, 148, 296. Taking the real size rather than doubling is
            // what turns 19 into 37 and not 38.
            const int th = k + 1 < n ? maps[n - 2 - k].shape(1) : h.shape(1) * 2;
            const int tw = k + 1 < n ? maps[n - 2 - k].shape(2) : h.shape(2) * 2;
            h = (*f.projection)(resizeBilinear(h, th, tw, true));
            mx::eval(h);
            fused = h;
        }
        // Returns to the picture's size, such as 296 to 37 · 14 = 518, before the last two
        // convolutions. fused holds a value because the neck has at least one entry.
        auto out = resizeBilinear((*head1_)(*fused), gh * p, gw * p, true);
        out = (*head3_)(relu((*head2_)(out)));
        // Negative outputs become 0 before the scaling by maxDepth.
        out = mx::multiply(relu(out), mx::array(config_.maxDepth));
        out = mx::reshape(mx::astype(out, mx::float32), {image.height * image.width});
        // The buffer can be read only after evaluation; the values are then copied row by row, so
        // the map does not depend on the array.
        mx::eval(out);
        DepthMap map{image.width, image.height, {}};
        map.values.assign(out.data<float>(), out.data<float>() + out.size());
        return map;
    }

private:
    // The position table resampled (bicubic) from its square grid to the picture's, once per
    // grid size.
    mx::array positionsFor(int gh, int gw) {
        // Only the last grid size is kept, so pictures of alternating sizes resample each time.
        if (positionGrid_ == std::pair{gh, gw}) return *resampled_;
        const mx::array& positions = *embeddings_->parameter("position_embeddings");
        const int d = config_.hidden, grid = positions.shape(1) - 1;
        const int side = static_cast<int>(std::lround(std::sqrt(grid)));
        mx::array table = positions;
        // The table fits unchanged only for its own square grid. Comparing the product alone would
        // not do, since a different rectangle can have the same number of patches.
        if (gh * gw != grid || gh != gw) {
            const auto rows = bicubicMatrix(side, gh), columns = bicubicMatrix(side, gw);
            const auto toArray = [](const std::vector<double>& m, int r, int c) {
                std::vector<float> f(m.begin(), m.end());
                return mx::array(f.data(), {r, c}, mx::float32);
            };
            // Leaves out row 0, the class token's position, which must not blend with its
            // neighbours; it is put back in front below. For a 28 × 37 grid the matrices are [28,
            // 37] and [37, 37].
            auto patchTable = mx::slice(positions, {0, 1, 0}, {1, 1 + grid, d});
            patchTable = resample(mx::reshape(patchTable, {1, side, side, d}), toArray(rows, gh, side),
                                  toArray(columns, gw, side));
            table = mx::concatenate({mx::slice(positions, {0, 0, 0}, {1, 1, d}), mx::reshape(patchTable, {1, gh * gw, d})}, 1);
        }
        resampled_ = mx::reshape(table, {1 + gh * gw, d});
        mx::eval(*resampled_);
        positionGrid_ = {gh, gw};
        return *resampled_;
    }

    Config config_;
    std::shared_ptr<Node> root_;
    std::shared_ptr<Node> embeddings_;
    std::shared_ptr<Conv2d> patch_;
    std::vector<Block> blocks_;
    std::shared_ptr<LayerNorm> layernorm_;
    std::vector<std::shared_ptr<Conv2d>> projections_;
    std::vector<std::shared_ptr<nn::UnaryLayer>> resizes_;
    std::vector<std::shared_ptr<Conv2d>> convs_;
    std::vector<Fusion> fusions_;
    std::shared_ptr<Conv2d> head1_, head2_, head3_;
    // The grid resampled_ was made for. {0, 0} matches no picture, as both sides are at least 1.
    // load does not reset it, so weights must be loaded before the first call.
    std::pair<int, int> positionGrid_{0, 0};
    std::optional<mx::array> resampled_;
};

}  // namespace

// The configuration is checked before anything is built from it, and the weights are loaded before
// the function is handed out. Failures to open the weight file are turned into DepthModelError;
// what load itself throws passes through unchanged.
std::function<DepthMap(const RGBImage&)> depthAnything(const fs::path& folder) {
    const Config config = readConfig(folder / "config.json");
    auto model = std::make_shared<DepthAnythingV2>(config);
    const auto file = folder / "model.safetensors";
    nn::WeightMap weights;
    try {
        weights = mx::load_safetensors(file.string(), mx::Device::cpu).first;
    } catch (const std::exception& error) {
        throw DepthModelError("model.safetensors cannot be read: " + std::string(error.what()));
    }
    model->load(std::move(weights));
    // The function shares ownership of the model, so it lives as long as any copy does. Copies
    // also share the stored position table, which a call may rewrite without a lock, so calls must
    // not overlap.
    return [model](const RGBImage& image) { return (*model)(image); };
}

}  // namespace moravel::video
