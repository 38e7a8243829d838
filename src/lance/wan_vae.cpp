/*
 * Builds the block and body modules of the autoencoder, loads their weights, and turns pictures
 * into normalized latents. Encoding folds 2×2 pixels into channels, runs the first frame alone and
 * then groups of four through the encoder, and projects the joined result before keeping half its
 * channels. One WanCausalCache is shared by all chunks of a run; since its entries are found by
 * position, every chunk must pass the layers in the same order, starting at cursor 0. Arrays are
 * evaluated between stages because MLX is lazy and would otherwise hold the whole graph.
 */
#include "lance/wan_vae.h"

#include <array>

#include "lance/lance_weights.h"

namespace moravel::lance {
namespace {

constexpr int kLatentChannels = 48;

// Indexed by latent channel, in step with kDeviations: reordering one table without the other
// would rescale channels wrongly.
constexpr std::array<float, kLatentChannels> kMeans = {
    -0.2289, -0.0052, -0.1323, -0.2339, -0.2799, 0.0174,  0.1838,  0.1557,  -0.1382, 0.0542,  0.2813,  0.0891,
    0.1570,  -0.0098, 0.0375,  -0.1825, -0.2246, -0.1207, -0.0698, 0.5109,  0.2665,  -0.2108, -0.2158, 0.2502,
    -0.2055, -0.0322, 0.1109,  0.1567,  -0.0729, 0.0899,  -0.2799, -0.1230, -0.0313, -0.1649, 0.0117,  0.0723,
    -0.2839, -0.2083, -0.0520, 0.3748,  0.0152,  0.1957,  0.1433,  -0.2944, 0.3573,  -0.0548, -0.1681, -0.0667};

constexpr std::array<float, kLatentChannels> kDeviations = {
    0.4765, 1.0364, 0.4514, 1.1677, 0.5313, 0.4990, 0.4818, 0.5013, 0.8158, 1.0344, 0.5894, 1.0901,
    0.6885, 0.6165, 0.8454, 0.4978, 0.5759, 0.3523, 0.7135, 0.6804, 0.5833, 1.4146, 0.8986, 0.5659,
    0.7069, 0.5338, 0.4889, 0.4917, 0.4069, 0.4999, 0.6866, 0.4093, 0.5709, 0.6065, 0.6415, 0.4944,
    0.5726, 1.2042, 0.5458, 1.6887, 0.3971, 1.0600, 0.3943, 0.5537, 0.5444, 0.4089, 0.7468, 0.7744};

// The four leading ones let the table broadcast over batch, time, height and width of
// channels-last latents.
mx::array channelTable(const std::array<float, kLatentChannels>& values) {
    return mx::array(values.data(), {1, 1, 1, 1, kLatentChannels}, mx::float32);
}

}  // namespace

// --- blocks ---------------------------------------------------------------------------------

WanDownBlock::WanDownBlock(int in, int out, bool temporal, bool spatial)
    : shortcut_{in, out, temporal ? 2 : 1, spatial ? 2 : 1} {
    auto list = addChild("downsamples", std::make_shared<nn::ModuleList>());
    residuals_.push_back(list->append(std::make_shared<WanResidualBlock>(in, out)));
    residuals_.push_back(list->append(std::make_shared<WanResidualBlock>(out, out)));
    // The resampler is the main path's only change of size, so `temporal` needs `spatial` too:
    // without it the shortcut would still fold frames in pairs and the sum would not match.
    if (spatial)
        resample_ = list->append(std::make_shared<WanResample>(
            out, temporal ? WanResample::Mode::downsample3d : WanResample::Mode::downsample2d));
}

mx::array WanDownBlock::operator()(const mx::array& x, WanCausalCache* cache) const {
    const mx::array skip = shortcut_(x);
    // Evaluated before the residuals run, so the shortcut's intermediates are released early.
    mx::eval(skip);
    mx::array h = x;
    for (const auto& block : residuals_) {
        h = (*block)(h, cache);
        mx::eval(h);
    }
    if (resample_) h = (**resample_)(h, false, cache);
    return mx::add(h, skip);
}

WanUpBlock::WanUpBlock(int in, int out, std::optional<WanResample::Mode> mode) {
    auto list = addChild("upsamples", std::make_shared<nn::ModuleList>());
    residuals_.push_back(list->append(std::make_shared<WanResidualBlock>(in, out)));
    residuals_.push_back(list->append(std::make_shared<WanResidualBlock>(out, out)));
    residuals_.push_back(list->append(std::make_shared<WanResidualBlock>(out, out)));
    if (mode) {
        resample_ = list->append(std::make_shared<WanResample>(out, *mode));
        // The shortcut must grow exactly as the resampler does: 2× in height and width, and 2× in
        // time for upsample3d alone. A block without a mode has no shortcut.
        shortcut_ = WanDupUp{in, out, *mode == WanResample::Mode::upsample3d ? 2 : 1, 2};
    }
}

mx::array WanUpBlock::operator()(const mx::array& x, bool first, bool single, WanCausalCache* cache) const {
    mx::array h = x;
    for (const auto& block : residuals_) {
        h = (*block)(h, cache);
        mx::eval(h);
    }
    if (resample_) {
        const WanResample& resample = **resample_;
        if (resample.mode() == WanResample::Mode::upsample3d) {
            // upsampleTemporal takes the cache by reference, so a null pointer must be stopped
            // before it is dereferenced.
            if (!cache) throw std::invalid_argument("WanUpBlock: temporal upsampling needs a frame cache");
            h = resample.upsampleTemporal(h, first, single, *cache);
        } else {
            h = resample(h, first, nullptr);
        }
        mx::eval(h);
    }
    if (shortcut_) {
        // The shortcut starts from the block's input x, not from h. With `first`, temporal
        // doubling drops one frame, so T frames become 2T − 1 (1 stays 1), and h must have that
        // same count.
        h = mx::add(h, (*shortcut_)(x, first));
        mx::eval(h);
    }
    return h;
}

WanMiddle::WanMiddle(int channels)
    : first_(append(std::make_shared<WanResidualBlock>(channels, channels))),
      attention_(append(std::make_shared<WanAttentionBlock>(channels))),
      second_(append(std::make_shared<WanResidualBlock>(channels, channels))) {}

// Attention works within single frames and takes no cache, so only the two residual blocks can
// move the cursor.
mx::array WanMiddle::operator()(const mx::array& x, WanCausalCache* cache) const {
    mx::array h = (*first_)(x, cache);
    h = (*attention_)(h);
    return (*second_)(h, cache);
}

// --- bodies ---------------------------------------------------------------------------------

WanEncoder3d::WanEncoder3d(int base)
    : conv1_(addChild("conv1", WanCausalConv3d::cube(12, base))),
      middle_(addChild("middle", std::make_shared<WanMiddle>(4 * base))),
      head_(addChild("head", std::make_shared<WanHead>(4 * base, 2 * kLatentChannels))) {
    // Block k goes from widths[k] to widths[k + 1]. Blocks 0 to 2 halve height and width, blocks 1
    // and 2 also halve time, and block 3 keeps the size: a 256 × 256 patchified input ends at 32 ×
    // 32, and four frames end as one.
    const int widths[] = {base, base, 2 * base, 4 * base, 4 * base};
    auto list = addChild("downsamples", std::make_shared<nn::ModuleList>());
    for (int k = 0; k < 4; ++k)
        downsamples_.push_back(
            list->append(std::make_shared<WanDownBlock>(widths[k], widths[k + 1], k == 1 || k == 2, k < 3)));
}

// The call order here is also the cache layout; moving a cached layer would make later chunks read
// another layer's frames.
mx::array WanEncoder3d::operator()(const mx::array& x, WanCausalCache& cache) const {
    mx::array h = conv1_->cachedStep(x, cache);
    for (const auto& block : downsamples_) {
        h = (*block)(h, &cache);
        mx::eval(h);
    }
    h = (*middle_)(h, &cache);
    mx::eval(h);
    return (*head_)(h, &cache);
}

WanDecoder3d::WanDecoder3d(int base)
    : conv1_(addChild("conv1", WanCausalConv3d::cube(kLatentChannels, 4 * base))),
      middle_(addChild("middle", std::make_shared<WanMiddle>(4 * base))),
      head_(addChild("head", std::make_shared<WanHead>(base, 12))) {
    // Blocks 0 and 1 double time and space, block 2 space only, block 3 neither, giving 8× per
    // side. The head's 12 channels are 3 colours times the 4 pixels that unpatchify spreads out.
    const int widths[] = {4 * base, 4 * base, 4 * base, 2 * base, base};
    const std::optional<WanResample::Mode> modes[] = {WanResample::Mode::upsample3d, WanResample::Mode::upsample3d,
                                                      WanResample::Mode::upsample2d, std::nullopt};
    auto list = addChild("upsamples", std::make_shared<nn::ModuleList>());
    for (int i = 0; i < 4; ++i)
        upsamples_.push_back(list->append(std::make_shared<WanUpBlock>(widths[i], widths[i + 1], modes[i])));
}

WanVAEEncoder::WanVAEEncoder(const WanVAEWidths& widths)
    : conv1_(addChild("conv1", WanCausalConv3d::pointwiseConv(2 * kLatentChannels, 2 * kLatentChannels))),
      encoder_(addChild("encoder", std::make_shared<WanEncoder3d>(widths.encoderBase))) {}

WanVAEDecoder::WanVAEDecoder(const WanVAEWidths& widths)
    : conv2_(addChild("conv2", WanCausalConv3d::pointwiseConv(kLatentChannels, kLatentChannels))),
      decoder_(addChild("decoder", std::make_shared<WanDecoder3d>(widths.decoderBase))) {}

// --- WanVAE ---------------------------------------------------------------------------------

namespace WanVAE {

std::shared_ptr<WanVAEDecoder> loadDecoder(const std::filesystem::path& file, const WanVAEWidths& widths) {
    // The prefixes are the names of the decoder's two children, so the encoder's weights in the
    // same file are left aside.
    const nn::WeightMap weights = LanceWeights::filter(LanceWeights::load(file), {"decoder.", "conv2."});
    auto decoder = std::make_shared<WanVAEDecoder>(widths);
    LanceWeights::apply(weights, *decoder);
    decoder->evalParameters();
    return decoder;
}

std::shared_ptr<WanVAEEncoder> loadEncoder(const std::filesystem::path& file, const WanVAEWidths& widths) {
    const nn::WeightMap weights = LanceWeights::filter(LanceWeights::load(file), {"encoder.", "conv1."});
    auto encoder = std::make_shared<WanVAEEncoder>(widths);
    LanceWeights::apply(weights, *encoder);
    encoder->evalParameters();
    return encoder;
}

// For channel 0, 0.2476 becomes (0.2476 + 0.2289) / 0.4765 = 1.
mx::array normalize(const mx::array& latents) {
    return mx::divide(mx::subtract(latents, channelTable(kMeans)), channelTable(kDeviations));
}

// Inverse of normalize, so the scale comes before the shift: 1 in channel 0 returns to 0.2476.
mx::array denormalize(const mx::array& latents) {
    return mx::add(mx::multiply(latents, channelTable(kDeviations)), channelTable(kMeans));
}

// Height and width must be even, or the reshape fails. Channel c at row r and column s of its 2×2
// cell lands at 4c + 2s + r, column before row: channel 2 at row 1, column 0 goes to 9.
mx::array patchify(const mx::array& x) {
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    const mx::array y = mx::transpose(mx::reshape(x, {b, t, h / 2, 2, w / 2, 2, c}), {0, 1, 2, 4, 6, 5, 3});
    return mx::reshape(y, {b, t, h / 2, w / 2, 4 * c});
}

// Undoes patchify, so the two trailing axes are read as column, then row. The channel count must
// be a multiple of 4.
mx::array unpatchify(const mx::array& x) {
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    const mx::array y = mx::transpose(mx::reshape(x, {b, t, h, w, c / 4, 2, 2}), {0, 1, 2, 6, 3, 5, 4});
    return mx::reshape(y, {b, t, 2 * h, 2 * w, c / 4});
}

mx::array encode(const WanVAEEncoder& encoder, const mx::array& pictures) {
    const mx::array x = patchify(pictures);
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    WanCausalCache cache;
    std::optional<mx::array> out;
    // Gives one latent frame per chunk. With t = 9 the chunks are frames 0, 1–4 and 5–8; t = 11
    // also gives three, so frames past the last full group of four are not encoded.
    const int chunks = 1 + (t - 1) / 4;
    for (int i = 0; i < chunks; ++i) {
        const int start = i == 0 ? 0 : 4 * i - 3, end = i == 0 ? 1 : std::min(4 * i + 1, t);
        // Without the reset, the second chunk would look past the entries written by the first and
        // find no earlier frames.
        cache.cursor = 0;
        const mx::array chunk = encoder.encoder()(mx::slice(x, {0, start, 0, 0, 0}, {b, end, h, w, c}), cache);
        out = out ? mx::concatenate({*out, chunk}, 1) : chunk;
        mx::eval(*out);
    }
    // A 1×1×1 kernel sees no neighbouring frames, so it can run over all chunks joined, without a
    // cache.
    const mx::array moments = encoder.conv1()(*out);
    mx::Shape stop = moments.shape();
    // Keeps the first 48 of the 96 channels; the rest are dropped and nothing is sampled, so
    // encoding draws no random numbers.
    stop[4] = kLatentChannels;
    mx::array latents = normalize(mx::slice(moments, {0, 0, 0, 0, 0}, stop));
    mx::eval(latents);
    return latents;
}

}  // namespace WanVAE

}  // namespace moravel::lance
