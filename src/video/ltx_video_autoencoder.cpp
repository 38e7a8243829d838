/*
 * Turns a picture into normalised latent tokens and denoised tokens back into frames, one layer at
 * a time on lazy mlx arrays. Both directions pull their weights from a Checkpoint by key, and
 * build a layer's convolutions just before use. encode patchifies, runs nine residual or
 * down-sampling blocks, then normalises with the channel statistics. decode mixes in noise, undoes
 * that normalisation and alternates residual stages with up-sampling before unpatchifying. Layers
 * end in mx::eval, so the pending graph and its memory stay bounded by about one layer.
 */
#include "video/ltx_video_autoencoder.h"

#include <mlx/fast.h>

#include <algorithm>

#include "nn/float32_product.h"
#include "runtime/cancellation.h"

namespace moravel::video {
namespace {

// Budget for one convolution chunk, 16,777,216 elements, counted on the wider of its input and
// output.
constexpr std::int64_t kChunkElements = std::int64_t{1} << 24;
const std::string kVae = "vae.";

mx::array silu(const mx::array& x) {
    return mx::multiply(x, mx::sigmoid(x));
}

// RMS norm over the channel axis without a learned weight.
mx::array pixelNorm(const mx::array& x) {
    // The weight is ones in x's own dtype, so it neither scales the result nor promotes half
    // precision to float32.
    return mx::fast::rms_norm(x, mx::ones({x.shape(-1)}, x.dtype()), 1e-8f);
}

mx::array onePlus(const mx::array& x) {
    // A plain float32 one would promote a half-precision x, so the constant is built in x's dtype.
    return mx::add(mx::array(1.0f, x.dtype()), x);
}

// Row r of a [rows, C] table as [C].
mx::array row(const mx::array& table, int r) {
    return mx::reshape(mx::slice(table, {r, 0}, {r + 1, table.shape(1)}), {table.shape(1)});
}

void checkCancelled(const std::function<bool()>& isCancelled) {
    // An empty function means the caller cannot cancel. The exception unwinds through encode or
    // decode, so no partial result is returned.
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

// [1, H, W, 3] → [1, H/4, W/4, 48], channel c·16 + x·4 + y.
mx::array patchify(const mx::array& x) {
    // The reshape splits each side into (patch, offset), and the transpose puts the offsets last
    // as colour, x, y. Colour 1 at x = 2, y = 3 inside its patch lands in channel 1·16 + 2·4 + 3 =
    // 27. Integer division needs sides that are multiples of 4.
    const int h = x.shape(1) / 4, w = x.shape(2) / 4;
    return mx::reshape(mx::transpose(mx::reshape(x, {1, h, 4, w, 4, 3}), {0, 1, 3, 5, 4, 2}), {1, h, w, 48});
}

// [T, h, w, 48] → [T, 4h, 4w, 3].
mx::array unpatchify(const mx::array& x) {
    // Exact inverse of patchify's channel order: the 48 channels are read as (colour, x, y), so y
    // must be moved next to h and x next to w before the sides are merged.
    const int t = x.shape(0), h = x.shape(1), w = x.shape(2);
    return mx::reshape(mx::transpose(mx::reshape(x, {t, h, w, 3, 4, 4}), {0, 1, 5, 2, 4, 3}),
                       {t, 4 * h, 4 * w, 3});
}

std::string decimal(int n) {
    return std::to_string(n);
}

// Encoder residual layer: x + conv2(SiLU(norm(conv1(SiLU(norm(x)))))), causal.
mx::array encoderResidual(const mx::array& x, LTXVideoAutoencoder::Checkpoint& checkpoint,
                          const std::string& p) {
    const LTXConvolution3D conv1 = checkpoint.convolution(p + ".conv1", true);
    const LTXConvolution3D conv2 = checkpoint.convolution(p + ".conv2", true);
    mx::array y = mx::add(x, conv2(silu(pixelNorm(conv1(silu(pixelNorm(x)))))));
    // Evaluating here cuts the lazy graph. Without it the encoder's layers would pile up and hold
    // their intermediates until the final eval.
    mx::eval(y);
    return y;
}

// Encoder down-sampling layer by (a, b, c).
mx::array encoderDownsample(const mx::array& input, LTXVideoAutoencoder::Checkpoint& checkpoint,
                            const std::string& p, int a, int b, int c) {
    mx::array x = input;
    // Halving time needs an even frame count, so the first frame is doubled in front. One frame
    // becomes two and then one again, which is how a single picture passes the temporal layers.
    if (a == 2)
        x = mx::concatenate({mx::slice(x, {0, 0, 0, 0}, {1, x.shape(1), x.shape(2), x.shape(3)}), x}, 0);
    const LTXConvolution3D conv = checkpoint.convolution(p + ".conv", true);
    // Channels of the result once the convolution's output has been folded by (a, b, c).
    const int n = conv.outputs() * a * b * c;
    mx::array skip = LTXVideoAutoencoder::spaceToDepth(x, a, b, c);
    // The skip path has no weights: its folded channels are averaged in consecutive groups until n
    // are left. With 128 input channels, 64 convolution outputs and (1, 2, 2), n is 256 and the
    // skip has 512 channels, so pairs are averaged. The skip's channel count must be a multiple of
    // n.
    mx::Shape grouped = skip.shape();
    grouped.back() = n;
    grouped.push_back(skip.shape(-1) / n);
    skip = mx::mean(mx::reshape(skip, grouped), -1);
    mx::array y = mx::add(LTXVideoAutoencoder::spaceToDepth(conv(x), a, b, c), skip);
    mx::eval(y);
    return y;
}

// Decoder residual layer with the stage's embedding temb [4, C]; not causal.
mx::array decoderResidual(const mx::array& x, LTXVideoAutoencoder::Checkpoint& checkpoint,
                          const std::string& p, const mx::array& temb) {
    // Rows of the sum are shift and scale for the first norm (0, 1), then shift and scale for the
    // second (2, 3).
    const mx::array ada = mx::add(checkpoint.array(p + ".scale_shift_table"), temb);
    const LTXConvolution3D conv1 = checkpoint.convolution(p + ".conv1", false);
    const LTXConvolution3D conv2 = checkpoint.convolution(p + ".conv2", false);
    // The scale is applied as 1 + row, so a zero table and embedding would leave the normalised
    // values unchanged.
    mx::array h = conv1(silu(mx::add(mx::multiply(pixelNorm(x), onePlus(row(ada, 1))), row(ada, 0))));
    h = conv2(silu(mx::add(mx::multiply(pixelNorm(h), onePlus(row(ada, 3))), row(ada, 2))));
    mx::array y = mx::add(x, h);
    mx::eval(y);
    return y;
}

}  // namespace

LTXConvolution3D::LTXConvolution3D(const mx::array& weight, const mx::array& bias, bool causal)
    : bias(bias), causal(causal) {
    if (weight.ndim() != 5 || bias.ndim() != 1 || bias.shape(0) != weight.shape(0))
        throw std::invalid_argument(
            "LTXConvolution3D: the kernel must be [out, in, K, kh, kw] with a bias [out]");
    const int k = weight.shape(2);
    std::vector<mx::array> all;
    for (int i = 0; i < k; ++i) {
        mx::Shape start{0, 0, i, 0, 0};
        mx::Shape stop = weight.shape();
        stop[2] = i + 1;
        mx::array tap = mx::squeeze(mx::slice(weight, start, stop), 2);
        // Reorders a tap from [out, in, kh, kw] to the [out, kh, kw, in] that mx::conv2d takes,
        // and packs it densely so later calls don't repeat the work.
        taps.push_back(mx::contiguous(mx::transpose(tap, {0, 2, 3, 1})));
        all.push_back(taps.back());
    }
    all.push_back(this->bias);
    // Materialises the taps and bias now, so a cached copy of this object holds finished arrays
    // and not a pending cast and slice.
    mx::eval(all);
}

int LTXConvolution3D::chunkFrames(int height, int width, int inputs, int outputs) {
    // The cast comes first so that the product is computed in 64 bits, and the floor of 1 keeps
    // the division below defined.
    const std::int64_t g =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(height) * width * std::max(inputs, outputs));
    // 64×64 with 512 channels is 2,097,152 elements a frame, giving 8 frames per chunk. 512×512
    // with 128 channels is 33,554,432, over the budget, so frames go one by one.
    return g <= kChunkElements ? static_cast<int>(kChunkElements / g) : 1;
}

mx::array LTXConvolution3D::operator()(const mx::array& x) const {
    return inChunks(x, chunkFrames(x.shape(1), x.shape(2), x.shape(3), outputs()));
}

mx::array LTXConvolution3D::inChunks(const mx::array& x, int framesPerChunk) const {
    const int t = x.shape(0);
    // framesPerChunk must be positive, since the loop below advances by it. The split does not
    // change the result, because frames() reads the neighbouring input frames across chunk
    // borders.
    if (framesPerChunk >= t) return frames(x, 0, t);
    std::vector<mx::array> parts;
    for (int s = 0; s < t; s += framesPerChunk) {
        parts.push_back(frames(x, s, std::min(s + framesPerChunk, t)));
        // Evaluating inside the loop is what limits memory; left lazy, the chunks would all be
        // computed together at the concatenation.
        mx::eval(parts.back());
    }
    return mx::concatenate(parts, 0);
}

mx::array LTXConvolution3D::frames(const mx::array& x, int start, int end) const {
    const int k = static_cast<int>(taps.size());
    const int t = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    // Number of earlier frames an output frame sees. For K = 3 that is 2 when causal and 1 when
    // centred, where the remaining frame lies ahead.
    const int front = causal ? k - 1 : (k - 1) / 2;
    // The window holds end − start + K − 1 frames and may reach past both ends of x. With K = 3,
    // centred, over all 5 frames it is [−1, 6): one copy of frame 0, the 5 real frames and one
    // copy of frame 4.
    const int low = start - front, high = end + (k - 1) - front;  // window [low, high)
    auto copies = [&](int frame, int count) {
        return mx::broadcast_to(mx::slice(x, {frame, 0, 0, 0}, {frame + 1, h, w, c}), {count, h, w, c});
    };
    std::vector<mx::array> pieces;
    if (low < 0) pieces.push_back(copies(0, -low));
    const int inLow = std::max(low, 0), inHigh = std::min(high, t);
    if (inLow < inHigh) pieces.push_back(mx::slice(x, {inLow, 0, 0, 0}, {inHigh, h, w, c}));
    if (high > t) pieces.push_back(copies(t - 1, high - t));
    const mx::array window = pieces.size() == 1 ? pieces.front() : mx::concatenate(pieces, 0);

    const int kh = taps.front().shape(1), count = end - start;
    // The order is a contract with the lambda, which reads the window as a[0], the bias as a[1]
    // and tap i as a[2 + i].
    std::vector<mx::array> operands{window, bias};
    for (const mx::array& tap : taps) operands.push_back(tap);
    const mx::Dtype type = mx::promote_types(x.dtype(), bias.dtype());
    return nn::productInFloat32(type, operands, [&](const std::vector<mx::array>& a) {
        std::optional<mx::array> sum;
        for (int i = 0; i < k; ++i) {
            // Tap i sees the window shifted by i frames, so output frame n is the sum over i of
            // tap i applied to window frame n + i. Padding by kh / 2 on both axes keeps height and
            // width for an odd, square kernel.
            const mx::array frames = mx::slice(a[0], {i, 0, 0, 0}, {i + count, h, w, c});
            mx::array y = mx::conv2d(frames, a[2 + i], {1, 1}, {kh / 2, kh / 2}, {1, 1}, 1);
            sum = sum ? mx::add(*sum, y) : y;
        }
        // The bias is added once after the taps are summed; inside the loop it would count K
        // times.
        return mx::add(*sum, a[1]);
    });
}

namespace LTXVideoAutoencoder {

Checkpoint::Checkpoint(const std::string& path, mx::Dtype dtype, bool keeps) : dtype_(dtype), keeps_(keeps) {
    auto [all, metadata] = mx::load_safetensors(path);
    // Entries outside the prefix are dropped. The ones kept retain their full key, so lookups must
    // include "vae.".
    for (auto& [key, value] : all)
        if (key.rfind(kVae, 0) == 0) arrays_.emplace(key, std::move(value));
}

// Gives the tensor in its stored dtype, for values that must not be rounded to the compute dtype
// first.
mx::array Checkpoint::rawArray(const std::string& key) const {
    const auto found = arrays_.find(key);
    if (found == arrays_.end()) throw LTXVideoError::missingWeight(key);
    return found->second;
}

mx::array Checkpoint::array(const std::string& key) {
    if (keeps_)
        if (const auto kept = keptArrays_.find(key); kept != keptArrays_.end()) return kept->second;
    // Without keeps_ this conversion is repeated on each call and nothing is retained, trading
    // time for memory.
    mx::array a = mx::astype(rawArray(key), dtype_);
    if (keeps_) {
        // Evaluated before caching, so later calls share the converted values.
        mx::eval(a);
        keptArrays_.emplace(key, a);
    }
    return a;
}

LTXConvolution3D Checkpoint::convolution(const std::string& prefix, bool causal) {
    if (keeps_)
        if (const auto kept = keptConvolutions_.find(prefix); kept != keptConvolutions_.end()) {
            // The cache key is the prefix alone, so the causal flag of the first request must not
            // leak into this one. It is set on a copy, whose taps still share the cached arrays.
            LTXConvolution3D c = kept->second;
            c.causal = causal;
            return c;
        }
    mx::array weight = mx::astype(rawArray(prefix + ".conv.weight"), dtype_);
    mx::array bias = mx::astype(rawArray(prefix + ".conv.bias"), dtype_);
    // The constructor validates the shapes and evaluates the taps, so the object can be cached as
    // it is.
    LTXConvolution3D c(weight, bias, causal);
    if (keeps_) keptConvolutions_.emplace(prefix, c);
    return c;
}

LTXLinear Checkpoint::linear(const std::string& prefix) {
    if (keeps_)
        if (const auto kept = keptLinears_.find(prefix); kept != keptLinears_.end()) return kept->second;
    mx::array weight = mx::astype(rawArray(prefix + ".weight"), dtype_);
    mx::array bias = mx::astype(rawArray(prefix + ".bias"), dtype_);
    LTXLinear l = ltxLinear(std::move(weight), std::move(bias));
    if (keeps_) {
        // Forces the two converted parameters before the layer is kept, as array() does for single
        // tensors.
        mx::eval(l->parameters()[0].second, l->parameters()[1].second);
        keptLinears_.emplace(prefix, l);
    }
    return l;
}

Statistics statistics(const Checkpoint& checkpoint) {
    // Goes through rawArray to float32, because normalisation runs in float32 whatever the compute
    // dtype is.
    mx::array mean = mx::astype(checkpoint.rawArray("vae.per_channel_statistics.mean-of-means"), mx::float32);
    mx::array std = mx::astype(checkpoint.rawArray("vae.per_channel_statistics.std-of-means"), mx::float32);
    mx::eval(mean, std);
    return {std::move(mean), std::move(std)};
}

mx::array spaceToDepth(const mx::array& x, int a, int b, int c) {
    const int t = x.shape(0), h = x.shape(1), w = x.shape(2), ch = x.shape(3);
    // Sizes must be multiples of a, b and c: the quotients truncate, and reshape rejects a shape
    // with another element count. The offsets move behind ch, so with (2, 2, 2), ch = 1 and
    // offsets (1, 0, 1) the channel is ((1·2 + 1)·2 + 0)·2 + 1 = 13.
    const mx::array v = mx::reshape(x, {t / a, a, h / b, b, w / c, c, ch});
    return mx::reshape(mx::transpose(v, {0, 2, 4, 6, 1, 3, 5}), {t / a, h / b, w / c, ch * a * b * c});
}

mx::array depthToSpace(const mx::array& x) {
    const int t = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3) / 8;
    // Splits the channels into (c, time, height, width) offsets and interleaves each offset with
    // its axis, undoing spaceToDepth for (2, 2, 2).
    const mx::array v = mx::transpose(mx::reshape(x, {t, h, w, c, 2, 2, 2}), {0, 4, 1, 5, 2, 6, 3});
    // Dropping the first frame mirrors the frame doubled on the way down. Three passes take 2
    // latent frames to 3, 5 and 9, which is 8·(2 − 1) + 1.
    return mx::slice(mx::reshape(v, {2 * t, 2 * h, 2 * w, c}), {1, 0, 0, 0}, {2 * t, 2 * h, 2 * w, c});
}

mx::array timestepEmbedding(float t, const LTXLinear& linear1, const LTXLinear& linear2, mx::Dtype dtype) {
    const mx::array e = mx::astype(mx::reshape(ltxTimestepFeatures(t), {1, 256}), dtype);
    return (*linear2)(silu((*linear1)(e)));
}

mx::array upsample(const mx::array& x, Checkpoint& checkpoint, const std::string& prefix) {
    const LTXConvolution3D conv = checkpoint.convolution(prefix + ".conv", false);
    const int n = conv.outputs() / 8;
    mx::array skip = depthToSpace(x);
    // The skip comes out with C/8 channels and is repeated to match the convolution path. With
    // 1024 input channels and 4096 convolution outputs, n is 512 and the skip has 128, so it is
    // tiled 4 times.
    if (const int repeats = n / skip.shape(3); repeats > 1) skip = mx::tile(skip, {1, 1, 1, repeats});
    mx::array y = mx::add(depthToSpace(conv(x)), skip);
    mx::eval(y);
    return y;
}

mx::array encode(const mx::array& picture, Checkpoint& checkpoint, const mx::array& mean,
                 const mx::array& std, const std::function<bool()>& isCancelled) {
    // The 32 is 4 from patchify times 8 from the three blocks that halve height and width.
    if (picture.ndim() != 3 || picture.shape(2) != 3 || picture.shape(0) % 32 != 0 ||
        picture.shape(1) % 32 != 0)
        throw std::invalid_argument(
            "LTXVideoAutoencoder::encode: the picture must be [H, W, 3], sides multiples of 32");
    mx::array x = patchify(
        mx::reshape(mx::astype(picture, checkpoint.dtype()), {1, picture.shape(0), picture.shape(1), 3}));
    x = checkpoint.convolution("vae.encoder.conv_in", true)(x);
    struct Block {
        int residualLayers;  // 0: a down-sampling layer
        int a, b, c;
    };
    // Entry j must match "down_blocks.j" in the checkpoint. A 512×768 picture is 128×192 after
    // patchify, then 64×96, 32×48 and 16×24 after blocks 1, 5 and 7. Block 3 halves time alone.
    static const Block blocks[] = {{4, 0, 0, 0}, {0, 1, 2, 2}, {6, 0, 0, 0}, {0, 2, 1, 1}, {6, 0, 0, 0},
                                   {0, 2, 2, 2}, {2, 0, 0, 0}, {0, 2, 2, 2}, {2, 0, 0, 0}};
    for (int j = 0; j < 9; ++j) {
        checkCancelled(isCancelled);
        const std::string p = "vae.encoder.down_blocks." + decimal(j);
        const Block& block = blocks[j];
        if (block.residualLayers == 0) {
            x = encoderDownsample(x, checkpoint, p, block.a, block.b, block.c);
            continue;
        }
        for (int k = 0; k < block.residualLayers; ++k)
            x = encoderResidual(x, checkpoint, p + ".res_blocks." + decimal(k));
    }
    x = checkpoint.convolution("vae.encoder.conv_out", true)(silu(pixelNorm(x)));
    // Keeps the first 128 channels, the width that mean and std are given for.
    x = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), x.shape(2), 128});
    // Widened to float32 before the statistics are applied; decode reverses this step with z · std
    // + mean.
    x = mx::divide(mx::subtract(mx::astype(x, mx::float32), mean), std);
    x = mx::reshape(x, {1, -1, 128});
    mx::eval(x);
    return x;
}

mx::array decode(const mx::array& latents, int frames, int rows, int columns, Checkpoint& checkpoint,
                 const mx::array& mean, const mx::array& std, const mx::array& noise, float noiseScale,
                 const std::function<bool()>& isCancelled) {
    if (noise.shape() != latents.shape()) throw LTXVideoError::invalidRequest("decode noise shape");
    // Linear blend in the normalised space, before the statistics are undone: 0 leaves the latents
    // as they are and 1 replaces them by the noise. With 0.025, a latent of 2 and noise of −1 give
    // 1.95 − 0.025 = 1.925.
    mx::array z = mx::add(mx::multiply(mx::astype(latents, mx::float32), mx::array(1.0f - noiseScale)),
                          mx::multiply(mx::astype(noise, mx::float32), mx::array(noiseScale)));
    z = mx::add(mx::multiply(z, std), mean);
    // Tokens must run by frame, then row, then column, and their count must equal
    // frames·rows·columns or the reshape throws.
    z = mx::astype(mx::reshape(z, {frames, rows, columns, 128}), checkpoint.dtype());
    mx::array x = checkpoint.convolution("vae.decoder.conv_in", false)(z);
    mx::eval(x);

    const float multiplier =
        mx::astype(mx::reshape(checkpoint.rawArray("vae.decoder.timestep_scale_multiplier"), {-1}),
                   mx::float32)
            .item<float>();
    // One t serves the four stages and the last norm, and it does not follow noiseScale.
    const float t = 0.05f * multiplier;
    const mx::Dtype dtype = checkpoint.dtype();
    // Even blocks are residual stages and odd blocks the up-sampling between them, so stage i uses
    // blocks 2i and 2i + 1.
    for (int i = 0; i < 4; ++i) {
        checkCancelled(isCancelled);
        const std::string stage = "vae.decoder.up_blocks." + decimal(2 * i);
        const std::string embedder = stage + ".time_embedder.timestep_embedder";
        const int width = x.shape(3);
        // The embedder must yield 4·width values, one row for each shift and scale in
        // decoderResidual. width is read anew per stage because up-sampling changes the channel
        // count.
        const mx::array temb =
            mx::reshape(timestepEmbedding(t, checkpoint.linear(embedder + ".linear_1"),
                                          checkpoint.linear(embedder + ".linear_2"), dtype),
                        {4, width});
        for (int k = 0; k < 5; ++k)
            x = decoderResidual(x, checkpoint, stage + ".res_blocks." + decimal(k), temb);
        // The fourth stage has no up-sampling after it. Three doublings and unpatchify's 4 give
        // the factor 32 per side.
        if (i < 3) {
            checkCancelled(isCancelled);
            x = upsample(x, checkpoint, "vae.decoder.up_blocks." + decimal(2 * i + 1));
        }
    }
    const std::string last = "vae.decoder.last_time_embedder.timestep_embedder";
    const int width = x.shape(3);
    const mx::array temb = mx::reshape(timestepEmbedding(t, checkpoint.linear(last + ".linear_1"),
                                                         checkpoint.linear(last + ".linear_2"), dtype),
                                       {2, width});
    const mx::array table = mx::add(checkpoint.array("vae.decoder.last_scale_shift_table"), temb);
    // Final modulation with two rows, shift in 0 and scale in 1, without a residual path around
    // it.
    x = mx::add(mx::multiply(pixelNorm(x), onePlus(row(table, 1))), row(table, 0));
    x = unpatchify(checkpoint.convolution("vae.decoder.conv_out", false)(silu(x)));
    mx::eval(x);
    return x;
}

}  // namespace LTXVideoAutoencoder

}  // namespace moravel::video
