/*
 * Builds and runs the two halves of an image autoencoder on MLX arrays: latents to pixels and
 * pixels to latent means. A configuration is read from JSON and validated, and the constructors
 * then register child modules under fixed names. Inside the networks arrays are [B, H, W, C]; the
 * public decode and encode convert latents from and to channels-first. Most 3×3 convolutions pass
 * through rowChunkedConv2d, and large steps are evaluated early, because MLX is lazy and would
 * otherwise keep a long graph and its intermediates alive. Weights must go through the matching
 * sanitize once before they fit these layers.
 */
#include "image/flux2_autoencoder.h"

#include <cmath>

#include "nn/float32_product.h"
#include "nn/linear.h"
#include "nn/activation_kernels.h"

namespace moravel::image {
namespace {

constexpr float kGroupNormEps = 1e-6f;
constexpr std::int64_t kChunkValues = 8'388'608;
// Equals kChunkValues / 8, so the division in rowChunkRows gives at least 8 rows up to this width.
constexpr std::int64_t kWidestChunkedRow = 1'048'576;

void requireAutoencoder(bool condition, const std::string& what) {
    if (!condition) throw Flux2ConfigurationError("Flux2 autoencoder configuration: " + what);
}

// "sample_size" and "patch_size": one integer or a list of integers.
std::vector<int> intOrArray(const nlohmann::json& value) {
    // A JSON 2.0 is not an integer here and is refused, as is a string or null. An empty list is
    // accepted and returned empty.
    if (value.is_number_integer()) return {value.get<int>()};
    if (value.is_array()) {
        std::vector<int> out;
        for (const auto& v : value) {
            if (!v.is_number_integer()) throw Flux2ConfigurationError("Expected int or array");
            out.push_back(v.get<int>());
        }
        return out;
    }
    throw Flux2ConfigurationError("Expected int or array");
}

// An absent key leaves the field's default untouched. A present value of an unconvertible type,
// null included, throws the JSON library's type error rather than Flux2ConfigurationError.
template <class T>
void readKey(const nlohmann::json& json, const char* key, T& field) {
    const auto found = json.find(key);
    if (found != json.end()) field = found->get<T>();
}

std::shared_ptr<nn::Conv2d> conv(int in, int out, int kernel, int stride, int padding) {
    nn::Conv2d::Options options;
    options.stride = {stride, stride};
    options.padding = {padding, padding};
    return std::make_shared<nn::Conv2d>(in, out, kernel, options);
}

std::shared_ptr<nn::GroupNorm> groupNorm(int groups, int channels) {
    return std::make_shared<nn::GroupNorm>(groups, channels, kGroupNormEps, true);
}

// Keys are kept unchanged and only 4-axis arrays are permuted: [512, 32, 3, 3] becomes [512, 3, 3,
// 32]. Nothing marks an array as converted, so a second pass over the same table would permute the
// kernels again.
nn::WeightMap transposeKernels(const nn::WeightMap& weights, bool (*keep)(const std::string&)) {
    nn::WeightMap out;
    for (const auto& [key, value] : weights) {
        if (!keep(key)) continue;
        out.emplace(key, value.ndim() == 4 ? mx::transpose(value, {0, 2, 3, 1}) : value);
    }
    return out;
}

// Searching backwards from position 0 can match only at the start, so "quant_conv." does not match
// "post_quant_conv.weight".
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Must run before any network is built, since the constructors call front() and back() on
// blockOutChannels, which is undefined for an empty vector.
void validate(const Flux2AutoencoderKLConfiguration& c) {
    requireAutoencoder(!c.blockOutChannels.empty(), "block_out_channels is empty");
    // Checked before the loop below, which divides by it.
    requireAutoencoder(c.normNumGroups > 0, "norm_num_groups must be positive");
    for (int channels : c.blockOutChannels)
        requireAutoencoder(channels > 0 && channels % c.normNumGroups == 0,
                "every block's channels must be a positive multiple of norm_num_groups");
    // The first resnet of a resolution block is what changes the channel count. With 0 layers an
    // encoder block would have none, and its sampler or the next layer would receive the wrong
    // width.
    requireAutoencoder(c.layersPerBlock >= 1, "layers_per_block must be at least 1");
    requireAutoencoder(c.inChannels > 0 && c.outChannels > 0 && c.latentChannels > 0, "channel counts must be positive");
    requireAutoencoder(c.patchSize.first > 0 && c.patchSize.second > 0, "patch_size must be positive");
}

}  // namespace

Flux2AutoencoderKLConfiguration Flux2AutoencoderKLConfiguration::decode(const nlohmann::json& json) {
    if (!json.is_object())
        throw Flux2ConfigurationError("Flux2 autoencoder configuration: not a JSON object");
    Flux2AutoencoderKLConfiguration c;
    readKey(json, "in_channels", c.inChannels);
    readKey(json, "out_channels", c.outChannels);
    readKey(json, "down_block_types", c.downBlockTypes);
    readKey(json, "up_block_types", c.upBlockTypes);
    readKey(json, "block_out_channels", c.blockOutChannels);
    readKey(json, "layers_per_block", c.layersPerBlock);
    readKey(json, "act_fn", c.actFn);
    readKey(json, "latent_channels", c.latentChannels);
    readKey(json, "norm_num_groups", c.normNumGroups);
    if (const auto found = json.find("sample_size"); found != json.end()) c.sampleSize = intOrArray(*found);
    readKey(json, "force_upcast", c.forceUpcast);
    readKey(json, "use_quant_conv", c.useQuantConv);
    readKey(json, "use_post_quant_conv", c.usePostQuantConv);
    readKey(json, "mid_block_add_attention", c.midBlockAddAttention);
    readKey(json, "batch_norm_eps", c.batchNormEps);
    readKey(json, "batch_norm_momentum", c.batchNormMomentum);
    // [] gives {2, 2}, 4 and [4] give {4, 4}, and entries after the second are ignored. With the
    // defaults the batch norm width is 2·2·32 = 128.
    if (const auto found = json.find("patch_size"); found != json.end()) {
        const std::vector<int> patch = intOrArray(*found);
        if (patch.empty())
            c.patchSize = {2, 2};
        else if (patch.size() == 1)
            c.patchSize = {patch[0], patch[0]};
        else
            c.patchSize = {patch[0], patch[1]};
    }
    return c;
}

// A row 1024 pixels wide with 128 channels has 131,072 values, so a chunk is 64 rows. Rows wider
// than kWidestChunkedRow get a fixed 8, which lets the chunk exceed kChunkValues but keeps the
// count from falling to 0. The lower bound of 1 avoids a division by zero.
int rowChunkRows(std::int64_t rowValues) {
    if (rowValues > kWidestChunkedRow) return 8;
    return static_cast<int>(kChunkValues / std::max<std::int64_t>(rowValues, 1));
}

namespace {

// A 3×3 convolution of one padded picture block [1, rows + 3, W + 2, C] (one zero row more below
// than the padding needs) as nine matrix products. With the block's rows laid end to end, output
// position p of tap (dy, dx) reads input row p + dy·(W + 2) + dx: each product takes a contiguous
// range of rows and nothing is unfolded, where mlx's CPU convolution first copies its input nine
// times into a fresh buffer. The two positions past each row's end are computed and dropped.
mx::array shiftedConv3x3(const mx::array& block, const std::vector<mx::array>& taps, int rows) {
    const int width = block.shape(2), channels = block.shape(3), outputs = taps.front().shape(1);
    const mx::array flat = mx::reshape(block, {block.shape(1) * width, channels});
    const int length = rows * width;
    std::optional<mx::array> y;
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
            // For W = 4 a padded row has 6 positions, so tap (1, 1) starts at 7: row 1, column 1
            // of the block, the first pixel inside the padding.
            const int offset = dy * width + dx;
            // The last tap's range ends at (rows + 2)·width + 2, two positions beyond what the
            // padding alone provides. The spare zero row keeps this slice within the block.
            const mx::array in = mx::slice(flat, {offset, 0}, {offset + length, channels});
            const mx::array& tap = taps[dy * 3 + dx];
            y = y ? mx::addmm(*y, in, tap) : mx::matmul(in, tap);
        }
    return mx::slice(mx::reshape(*y, {1, rows, width, outputs}), {0, 0, 0, 0}, {1, rows, width - 2, outputs});
}

}  // namespace

mx::array rowChunkedConv2d(const nn::Conv2d& layer, const mx::array& input, bool upsample,
                           const std::optional<mx::array>& residual) {
    const auto& o = layer.options();
    const mx::array& w = layer.weight();
    // The weight is [out, kh, kw, in], so axes 1 and 2 are the kernel's sides. The row method
    // holds only for this exact shape and these options; 1×1 shortcuts and stride-2 samplers take
    // the ordinary call.
    const bool plain = w.shape(1) != 3 || w.shape(2) != 3 || o.stride != std::pair{1, 1} ||
                       o.padding != std::pair{1, 1} || o.dilation != std::pair{1, 1} || o.groups != 1;
    if (plain) {
        const mx::array y = layer(upsample ? upsampleNearest2x(input) : input);
        return residual ? mx::add(*residual, y) : y;
    }

    const mx::array* bias = layer.parameter("bias");
    // The order is a contract with the lambda below: input, weight, then bias if present, then
    // residual if present. The bias is therefore at index 2, while the residual is last whether or
    // not there is a bias.
    std::vector<mx::array> operands{input, w};
    if (bias) operands.push_back(*bias);
    if (residual) operands.push_back(*residual);
    // The residual has no part in choosing this type.
    const mx::Dtype type = bias
                               ? mx::promote_types(mx::promote_types(input.dtype(), w.dtype()), bias->dtype())
                               : mx::promote_types(input.dtype(), w.dtype());
    return nn::productInFloat32(type, operands, [&](const std::vector<mx::array>& a) {
        const std::optional<mx::array> b = bias ? std::optional(a[2]) : std::nullopt;
        const std::optional<mx::array> r = residual ? std::optional(a.back()) : std::nullopt;
        // The kernel is given the bias, the doubling and the residual, so its result is returned
        // as it is. An empty result means that it did not run, and the chunked path below does all
        // three itself.
        if (auto y = nn::convKernel(a[0], a[1], b, upsample, r)) return *y;
        const mx::array x = upsample ? upsampleNearest2x(a[0]) : a[0];
        const int height = x.shape(1);
        const int rows = rowChunkRows(static_cast<std::int64_t>(x.shape(2)) * x.shape(3));
        const int outputs = a[1].shape(0), channels = a[1].shape(3);
        // The taps are cut from the weight once and shared by every chunk and picture. The
        // transpose turns [outputs, C] into [C, outputs], so that positions × C times a tap gives
        // positions × outputs.
        std::vector<mx::array> taps;  // [C, outputs] for each (dy, dx)
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx)
                taps.push_back(mx::contiguous(mx::transpose(
                    mx::reshape(mx::slice(a[1], {0, dy, dx, 0}, {outputs, dy + 1, dx + 1, channels}),
                                {outputs, channels}))));
        // One row above and one below are the convolution's own padding; the second row below is
        // the spare one that shiftedConv3x3 needs.
        const mx::array padded = mx::pad(x, {{0, 0}, {1, 2}, {1, 1}, {0, 0}});
        std::vector<mx::array> pictures;
        for (int b = 0; b < x.shape(0); ++b) {
            std::vector<mx::array> chunks;
            for (int s = 0; s < height; s += rows) {
                const int end = std::min(s + rows, height);
                // Output rows s to end need padded rows s to end + 2, plus the spare. Neighbouring
                // chunks overlap in their input, so no seam appears: with 64 rows the first reads
                // padded rows 0–66 and the second starts at 64.
                const mx::array block =
                    mx::slice(padded, {b, s, 0, 0}, {b + 1, end + 3, padded.shape(2), padded.shape(3)});
                mx::array chunk = shiftedConv3x3(block, taps, end - s);
                // Uses a[2] because the loop's picture index b hides the optional bias of the same
                // name.
                if (bias) chunk = mx::add(chunk, a[2]);
                // Without this the chunks would stay one lazy graph and be computed together at
                // the end, losing the memory bound that chunking is for.
                mx::eval(chunk);
                chunks.push_back(std::move(chunk));
            }
            pictures.push_back(chunks.size() == 1 ? chunks.front() : mx::concatenate(chunks, 1));
        }
        const mx::array y = pictures.size() == 1 ? pictures.front() : mx::concatenate(pictures, 0);
        return r ? mx::add(*r, y) : y;
    });
}

mx::array upsampleNearest2x(const mx::array& x) {
    if (x.ndim() != 4) throw std::invalid_argument("upsampleNearest2x: the input must be [B, H, W, C]");
    const int b = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    // Size-1 axes placed after H and after W are broadcast to 2, so the reshape puts each copy
    // beside its original: a row a, b becomes a, a, b, b, and rows double the same way.
    const mx::array spread = mx::broadcast_to(mx::reshape(x, {b, h, 1, w, 1, c}), {b, h, 2, w, 2, c});
    return mx::reshape(spread, {b, 2 * h, 2 * w, c});
}

Flux2ResnetBlock2D::Flux2ResnetBlock2D(int inChannels, int outChannels, int groups)
    : norm1_(addChild("norm1", groupNorm(groups, inChannels))),
      norm2_(addChild("norm2", groupNorm(groups, outChannels))),
      conv1_(addChild("conv1", conv(inChannels, outChannels, 3, 1, 1))),
      conv2_(addChild("conv2", conv(outChannels, outChannels, 3, 1, 1))) {
    // The 1×1 convolution exists only when the widths differ, because the skip path must match the
    // second convolution's output to be added. With equal widths the input itself is the skip.
    if (inChannels != outChannels)
        convShortcut_ = addChild("conv_shortcut", conv(inChannels, outChannels, 1, 1, 0));
}

mx::array Flux2ResnetBlock2D::operator()(const mx::array& x) const {
    const mx::array h = rowChunkedConv2d(*conv1_, norm1_->withSilu(x));
    const mx::array skip = convShortcut_ ? (**convShortcut_)(x) : x;
    // The skip goes in as the residual, so the addition takes place inside the convolution call.
    return rowChunkedConv2d(*conv2_, norm2_->withSilu(h), false, skip);
}

// The child names form the key paths by which weights find their layers; renaming one breaks
// loading. The linear layers start as placeholders of the right size.
Flux2VAESelfAttention::Flux2VAESelfAttention(int channels, int groups)
    : channels_(channels),
      groupNorm_(addChild("group_norm", groupNorm(groups, channels))),
      toQ_(addChild<nn::UnaryLayer>("to_q", makePlaceholderLinear(channels, channels, true))),
      toK_(addChild<nn::UnaryLayer>("to_k", makePlaceholderLinear(channels, channels, true))),
      toV_(addChild<nn::UnaryLayer>("to_v", makePlaceholderLinear(channels, channels, true))),
      toOut0_(addChild("to_out", std::make_shared<nn::ModuleList>())
                  ->append<nn::UnaryLayer>(makePlaceholderLinear(channels, channels, true))) {}

mx::array Flux2VAESelfAttention::operator()(const mx::array& x) const {
    const int b = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    const mx::array n = (*groupNorm_)(x);
    // One head: every pixel is a token with all c channels, and the second axis is a head count of
    // 1.
    auto heads = [&](const mx::array& y) { return mx::reshape(y, {b, 1, h * w, c}); };
    const float scale = 1.0f / std::sqrt(static_cast<float>(channels_));
    const mx::array q = heads(toQ_(n));
    const mx::array o = nn::productInFloat32(
        q.dtype(), {q, heads(toK_(n)), heads(toV_(n))}, [scale](const std::vector<mx::array>& a) {
            // Queries in chunks of at most kChunkValues scores, each evaluated before the next.
            const int length = a[0].shape(2), width = a[0].shape(3);
            // A 128×128 feature map has 16,384 tokens, so 512 queries go at a time, in 32 chunks.
            // The lower bound of 1 keeps the loop advancing when the token count exceeds
            // kChunkValues.
            const int rows = static_cast<int>(std::max<std::int64_t>(kChunkValues / length, 1));
            // Scaling the queries once gives the same scores as scaling each product of queries
            // and keys.
            const mx::array q = mx::multiply(a[0], mx::array(scale));
            const mx::array keys = mx::transpose(a[1], {0, 1, 3, 2});
            std::vector<mx::array> chunks;
            for (int s = 0; s < length; s += rows) {
                const int end = std::min(s + rows, length);
                const mx::array part = mx::slice(q, {0, 0, s, 0}, {q.shape(0), q.shape(1), end, width});
                // Softmax runs over the keys, and each chunk holds complete rows of scores, so
                // splitting by query does not change the result.
                chunks.push_back(mx::matmul(nn::softmaxLastAxis(mx::matmul(part, keys)), a[2]));
                // The last chunk, or the only one, stays lazy and is evaluated with whatever uses
                // it.
                if (end < length) mx::eval(chunks.back());
            }
            return chunks.size() == 1 ? chunks.front() : mx::concatenate(chunks, 2);
        });
    return mx::add(x, toOut0_(mx::reshape(o, {b, h, w, c})));
}

Flux2VAEMidBlock::Flux2VAEMidBlock(int channels, int groups, bool attention) {
    // The "attentions" list is registered even when it stays empty.
    auto attentions = addChild("attentions", std::make_shared<nn::ModuleList>());
    if (attention) attention_ = attentions->append(std::make_shared<Flux2VAESelfAttention>(channels, groups));
    auto resnets = addChild("resnets", std::make_shared<nn::ModuleList>());
    resnet0_.emplace(resnets->append(std::make_shared<Flux2ResnetBlock2D>(channels, channels, groups)));
    resnet1_.emplace(resnets->append(std::make_shared<Flux2ResnetBlock2D>(channels, channels, groups)));
}

mx::array Flux2VAEMidBlock::operator()(const mx::array& x) const {
    mx::array h = (**resnet0_)(x);
    if (attention_) h = (**attention_)(h);
    return (**resnet1_)(h);
}

Flux2VAESampler::Flux2VAESampler(int channels, bool down)
    : down_(down), conv_(addChild("conv", conv(channels, channels, 3, down ? 2 : 1, down ? 0 : 1))) {}

mx::array Flux2VAESampler::operator()(const mx::array& x) const {
    // An even side is halved exactly: 64 is padded to 65, and a 3-wide kernel at stride 2 gives
    // (65 − 3) / 2 + 1 = 32.
    if (down_) return (*conv_)(mx::pad(x, {{0, 0}, {0, 1}, {0, 1}, {0, 0}}));
    return rowChunkedConv2d(*conv_, x, true);
}

Flux2VAEResolutionBlock::Flux2VAEResolutionBlock(int inChannels, int outChannels, int resnets, int groups,
                                                 std::optional<bool> samplerDown) {
    auto list = addChild("resnets", std::make_shared<nn::ModuleList>());
    for (int j = 0; j < resnets; ++j)
        resnets_.push_back(list->append(
            std::make_shared<Flux2ResnetBlock2D>(j == 0 ? inChannels : outChannels, outChannels, groups)));
    // Tests whether a value is present, not whether it is true: nullopt means no sampler, false an
    // upsampler, true a downsampler.
    if (samplerDown) {
        auto samplers =
            addChild(*samplerDown ? "downsamplers" : "upsamplers", std::make_shared<nn::ModuleList>());
        sampler_ = samplers->append(std::make_shared<Flux2VAESampler>(outChannels, *samplerDown));
    }
}

mx::array Flux2VAEResolutionBlock::operator()(const mx::array& x) const {
    mx::array h = x;
    for (const auto& resnet : resnets_) {
        h = (*resnet)(h);
        // Evaluating after each resnet lets its intermediates be released before the next one
        // starts, which matters most at the large resolutions.
        mx::eval(h);
    }
    if (sampler_) {
        h = (**sampler_)(h);
        mx::eval(h);
    }
    return h;
}

Flux2VAEDecoder::Flux2VAEDecoder(const Flux2AutoencoderKLConfiguration& c)
    : convIn_(addChild("conv_in", conv(c.latentChannels, c.blockOutChannels.back(), 3, 1, 1))),
      midBlock_(
          addChild("mid_block", std::make_shared<Flux2VAEMidBlock>(c.blockOutChannels.back(), c.normNumGroups,
                                                                   c.midBlockAddAttention))),
      convNormOut_(addChild("conv_norm_out", groupNorm(c.normNumGroups, c.blockOutChannels.front()))),
      convOut_(addChild("conv_out", conv(c.blockOutChannels.front(), c.outChannels, 3, 1, 1))) {
    auto list = addChild("up_blocks", std::make_shared<nn::ModuleList>());
    const int n = static_cast<int>(c.blockOutChannels.size());
    int in = c.blockOutChannels.back();
    // Walks the channel list from the back. The defaults give 512→512, 512→512, 512→256 and
    // 256→128, each with 3 resnets. All but the last block double the size, so 64×64 latents
    // become 512×512 pixels.
    for (int k = 0; k < n; ++k) {
        const int out = c.blockOutChannels[n - 1 - k];
        upBlocks_.push_back(list->append(
            std::make_shared<Flux2VAEResolutionBlock>(in, out, c.layersPerBlock + 1, c.normNumGroups,
                                                      k + 1 < n ? std::optional(false) : std::nullopt)));
        in = out;
    }
}

mx::array Flux2VAEDecoder::operator()(const mx::array& z) const {
    mx::array h = (*midBlock_)((*convIn_)(z));
    for (const auto& block : upBlocks_) h = (*block)(h);
    return rowChunkedConv2d(*convOut_, convNormOut_->withSilu(h));
}

Flux2VAEEncoder::Flux2VAEEncoder(const Flux2AutoencoderKLConfiguration& c)
    : convIn_(addChild("conv_in", conv(c.inChannels, c.blockOutChannels.front(), 3, 1, 1))),
      midBlock_(
          addChild("mid_block", std::make_shared<Flux2VAEMidBlock>(c.blockOutChannels.back(), c.normNumGroups,
                                                                   c.midBlockAddAttention))),
      convNormOut_(addChild("conv_norm_out", groupNorm(c.normNumGroups, c.blockOutChannels.back()))),
      convOut_(addChild("conv_out", conv(c.blockOutChannels.back(), 2 * c.latentChannels, 3, 1, 1))) {
    auto list = addChild("down_blocks", std::make_shared<nn::ModuleList>());
    const int n = static_cast<int>(c.blockOutChannels.size());
    int in = c.blockOutChannels.front();
    // The mirror of the decoder, with one resnet fewer per block: 128→128, 128→256, 256→512,
    // 512→512. All but the last block halve the size, so 1024 pixels become 128.
    for (int i = 0; i < n; ++i) {
        const int out = c.blockOutChannels[i];
        downBlocks_.push_back(list->append(std::make_shared<Flux2VAEResolutionBlock>(
            in, out, c.layersPerBlock, c.normNumGroups, i + 1 < n ? std::optional(true) : std::nullopt)));
        in = out;
    }
}

mx::array Flux2VAEEncoder::operator()(const mx::array& x) const {
    mx::array h = rowChunkedConv2d(*convIn_, x);
    for (const auto& block : downBlocks_) h = (*block)(h);
    h = (*midBlock_)(h);
    // The norm is computed in float32 and cast back to the type h had before, so the last
    // convolution still receives that type.
    h = mx::astype((*convNormOut_)(mx::astype(h, mx::float32)), h.dtype());
    return (*convOut_)(silu(h));
}

Flux2AutoencoderKL::Flux2AutoencoderKL(Flux2AutoencoderKLConfiguration configuration)
    : configuration_(std::move(configuration)),
      decoder_([this]() {
          const auto& c = configuration_;
          requireAutoencoder(c.actFn == "silu", "act_fn \"" + c.actFn + "\" is not \"silu\"");
          for (const auto& type : c.upBlockTypes)
              requireAutoencoder(type == "UpDecoderBlock2D",
                      "up block type \"" + type + "\" is not \"UpDecoderBlock2D\"");
          validate(c);
          return addChild("decoder", std::make_shared<Flux2VAEDecoder>(c));
      }()),
      batchNorm_(addChild(
          "bn", std::make_shared<nn::BatchNorm>(configuration_.batchNormWidth(), configuration_.batchNormEps,
                                                configuration_.batchNormMomentum))) {
    if (configuration_.usePostQuantConv)
        postQuantConv_ = addChild(
            "post_quant_conv", conv(configuration_.latentChannels, configuration_.latentChannels, 1, 1, 0));
}

nn::WeightMap Flux2AutoencoderKL::sanitize(const nn::WeightMap& weights) {
    return transposeKernels(weights, [](const std::string& key) {
        const std::string suffix = "num_batches_tracked";
        const bool counter = key.size() >= suffix.size() &&
                             key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
        // Keeps whatever is not excluded, so the decoder's, "post_quant_conv." and "bn." entries
        // pass, apart from the counter.
        return !startsWith(key, "encoder.") && !startsWith(key, "quant_conv.") && !counter;
    });
}

// The batch norm is not applied here; callers reach it through batchNorm().
mx::array Flux2AutoencoderKL::decode(const mx::array& latents) const {
    mx::array z = mx::transpose(latents, {0, 2, 3, 1});
    if (postQuantConv_) z = (**postQuantConv_)(z);
    return mx::transpose((*decoder_)(z), {0, 3, 1, 2});
}

Flux2VAEImageEncoder::Flux2VAEImageEncoder(const Flux2AutoencoderKLConfiguration& configuration)
    : encoder_([&]() {
          // Only sizes are checked on this side; the activation and block type names are not
          // looked at.
          validate(configuration);
          return addChild("encoder", std::make_shared<Flux2VAEEncoder>(configuration));
      }()),
      latentChannels_(configuration.latentChannels) {
    if (configuration.useQuantConv)
        quantConv_ = addChild("quant_conv", conv(2 * latentChannels_, 2 * latentChannels_, 1, 1, 0));
}

nn::WeightMap Flux2VAEImageEncoder::sanitize(const nn::WeightMap& weights) {
    return transposeKernels(weights, [](const std::string& key) {
        return startsWith(key, "encoder.") || startsWith(key, "quant_conv.");
    });
}

// Pixels come in channels-last, although decode returns them channels-first, so a decoded picture
// must be transposed before it can be encoded.
mx::array Flux2VAEImageEncoder::encode(const mx::array& pixels) const {
    mx::array h = (*encoder_)(pixels);
    if (quantConv_) h = (**quantConv_)(h);
    // Keeps the first latentChannels_ channels, 32 of 64 by default, and drops the rest, so
    // nothing is sampled and the same pixels lead to the same means.
    const mx::array means = mx::slice(h, {0, 0, 0, 0}, {h.shape(0), h.shape(1), h.shape(2), latentChannels_});
    return mx::transpose(means, {0, 3, 1, 2});
}

}  // namespace moravel::image
