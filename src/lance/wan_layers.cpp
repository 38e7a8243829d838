/*
 * Implements the layers of the Wan autoencoder on arrays laid out [batch, frames, height, width,
 * channels]. A causal 3-D convolution is broken into one 2-D convolution per kernel frame, and
 * frameConv picks the cheapest way to run each. When a video is worked through in chunks, the
 * layers share one WanCausalCache: a layer reads the entry at the cursor, computes, then stores
 * its replacement, which moves the cursor on. So the layers must run in the same order at every
 * chunk, with the cursor set back to 0 before each. Intermediate arrays are evaluated early to
 * keep memory bounded.
 */
#include "lance/wan_layers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "nn/float32_product.h"

namespace moravel::lance {
namespace {

// Promotion runs over all operands, so half-precision frames with a float32 weight give float32,
// whichever comes first.
mx::Dtype resultType(const std::vector<mx::array>& operands) {
    mx::Dtype type = operands.front().dtype();
    for (const auto& a : operands) type = mx::promote_types(type, a.dtype());
    return type;
}

// Tap (t, dy, dx) of a weight [out, kT, kH, kW, in], or (dy, dx) of [out, kH, kW, in], as an
// [out, in] view of the weight.
mx::array tapMatrix(const mx::array& w, int t, int dy, int dx) {
    const int out = w.shape(0), in = w.shape(-1);
    // The axes to squeeze are named because a plain squeeze would also drop out or in when it is
    // 1.
    if (w.ndim() == 5)
        return mx::squeeze(mx::slice(w, {0, t, dy, dx, 0}, {out, t + 1, dy + 1, dx + 1, in}), {1, 2, 3});
    return mx::squeeze(mx::slice(w, {0, dy, dx, 0}, {out, dy + 1, dx + 1, in}), {1, 2});
}

// The sum of rows_i · tap_iᵀ. A tap cut from a larger kernel is not contiguous and a product with
// its transpose would copy it first; with few rows the products run as tap · rowsᵀ instead, which
// reads the tap in place, and only the result is transposed.
mx::array tapProducts(const std::vector<std::pair<mx::array, mx::array>>& terms, bool stridedTaps) {
    // There must be at least one term: the sizes come from the first, and y is dereferenced at the
    // end. The first product starts y and the later ones are added to it. Both branches return
    // [rows, out].
    const int rows = terms.front().first.shape(0), in = terms.front().first.shape(1);
    std::optional<mx::array> y;
    // With nine taps of 96 input channels the transposed form is taken below 9 · 96 = 864 rows.
    if (stridedTaps && rows < static_cast<int>(terms.size()) * in) {
        for (const auto& [r, tap] : terms)
            y = y ? mx::addmm(*y, tap, mx::transpose(r)) : mx::matmul(tap, mx::transpose(r));
        return mx::transpose(*y);
    }
    for (const auto& [r, tap] : terms)
        y = y ? mx::addmm(*y, r, mx::transpose(tap)) : mx::matmul(r, mx::transpose(tap));
    return *y;
}

// A 3×3, stride-1, one-cell-padded convolution as nine matrix products over the padded frames laid
// end to end: output position p of tap (dy, dx) reads input row p + dy·(W + 2) + dx, so each
// product takes a contiguous range of rows and nothing is unfolded. One zero row more below keeps
// every read inside its own frame; the positions past each row's end are computed and dropped.
mx::array shiftedConv3x3(const mx::array& x, const mx::array& w, int t) {
    const int n = x.shape(0), h = x.shape(1), width = x.shape(2), c = x.shape(3), out = w.shape(0);
    const int pw = width + 2, ph = h + 3;
    const mx::array flat = mx::reshape(mx::pad(x, {{0, 0}, {1, 2}, {1, 1}, {0, 0}}), {n * ph * pw, c});
    // The last tap's offset equals reach, so its range ends exactly at total. For one 4 × 4 frame
    // pw is 6, ph 7, total 42, reach 14 and length 28: tap (2, 2) reads rows 14 to 41.
    const int total = n * ph * pw, reach = 2 * pw + 2, length = total - reach;
    std::vector<std::pair<mx::array, mx::array>> terms;
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
            const int offset = dy * pw + dx;
            terms.emplace_back(mx::slice(flat, {offset, 0}, {offset + length, c}), tapMatrix(w, t, dy, dx));
        }
    const mx::array y = tapProducts(terms, true);
    // The zero rows bring y back to n · ph · pw rows, which the reshape needs (28 + 14 = 42 = 7 ·
    // 6 for the 4 × 4 frame); the slice then cuts them off again.
    const mx::array full = mx::reshape(mx::pad(y, {{0, reach}, {0, 0}}), {n, ph, pw, out});
    return mx::slice(full, {0, 0, 0, 0}, {n, h, width, out});
}

}  // namespace

// --- WanCausalCache -------------------------------------------------------------------------

void WanCausalCache::store(Entry entry) {
    // The cursor may stand on an entry, which is replaced, or just behind the last, which appends.
    // Further on there would be a gap in the order of the layers.
    if (cursor < 0 || cursor > static_cast<int>(entries.size()))
        throw std::logic_error("WanCausalCache::store: cursor beyond the entries");
    // An empty entry still takes its place, so the cursor counts the layers the same way whether
    // frames are held or not. The decoder does not hold them when there is one latent frame, as no
    // later chunk would read them.
    if (!holdsFrames) {
        entry = Entry{};
    } else if (entry.frames) {
        // A compact copy made now: a view would hold its whole source (all of the chunk's frames, a
        // tile's cut-off margins) until the next chunk. mlx's copy and contiguous share the source's
        // buffer; a product by one writes a new one of the view's own size.
        entry.frames = mx::multiply(*entry.frames, mx::array(1, entry.frames->dtype()));
        // Until it is evaluated, the product is a pending operation that still refers to its
        // source, so the memory would not be freed.
        mx::eval(*entry.frames);
    }
    if (cursor == static_cast<int>(entries.size()))
        entries.push_back(std::move(entry));
    else
        entries[cursor] = std::move(entry);
    ++cursor;
}

// Null means that the layer has stored nothing yet, as in the first chunk. The pointer goes into
// entries, so it must be used before the next store, which may overwrite the entry or move the
// vector's contents.
const WanCausalCache::Entry* WanCausalCache::current() const {
    return cursor >= 0 && cursor < static_cast<int>(entries.size()) ? &entries[cursor] : nullptr;
}

// A firstFrameOnly marker gives nothing, just like a missing entry, so the reading convolution
// falls back to zero padding.
std::optional<mx::array> WanCausalCache::currentFrames() const {
    const Entry* e = current();
    if (e && e->kind == Entry::Kind::frames) return e->frames;
    return std::nullopt;
}

std::vector<mx::array> WanCausalCache::cachedArrays() const {
    std::vector<mx::array> out;
    for (const auto& e : entries)
        if (e.kind == Entry::Kind::frames && e.frames) out.push_back(*e.frames);
    return out;
}

// --- helpers ----------------------------------------------------------------------------------

mx::array lastFrames(const mx::array& x, int count) {
    // The result can be shorter than count, since a short x comes back whole. Callers that need
    // two frames test for this and fill up from the cache.
    const int t = x.shape(1);
    if (t <= count) return x;
    mx::Shape start(x.ndim(), 0);
    start[1] = t - count;
    return mx::slice(x, start, x.shape());
}

// Runs one 2-D kernel over frames [n, h, w, in]; of a five-axis weight it uses kernel frame t. An
// unpadded 1×1 kernel becomes a matrix product, a padded 3×3 one goes to convKernel or the shifted
// products, and the rest to conv2d.
mx::array frameConv(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias,
                    int stride, int padding, int t, bool cut) {
    std::vector<mx::array> operands{x, weight};
    if (bias) operands.push_back(*bias);
    return nn::productInFloat32(resultType(operands), operands, [&](const std::vector<mx::array>& a) {
        const mx::array& w = a[1];
        // Counting the axes from the end finds the kernel sides in both the four-axis and the
        // five-axis weight.
        const int out = w.shape(0), kh = w.shape(-3), kw = w.shape(-2), in = w.shape(-1);
        const std::optional<mx::array> b = a.size() > 2 ? std::optional(a[2]) : std::nullopt;
        // A weight with more than one tap gives taps that are not contiguous. The flag cut says
        // the same of a weight that was already sliced from a larger kernel, which its own shape
        // no longer shows.
        const bool strided = cut || (w.ndim() == 5 ? w.shape(1) : 1) * kh * kw > 1;
        if (kh == 1 && kw == 1 && stride == 1 && padding == 0) {
            const mx::array y = tapProducts({{mx::reshape(a[0], {-1, in}), tapMatrix(w, t, 0, 0)}}, strided);
            return mx::reshape(b ? mx::add(y, *b) : y, {a[0].shape(0), a[0].shape(1), a[0].shape(2), out});
        }
        // The kernel's own [out, kH, kW, in] (a copy of the tap when cut from a 3-D kernel; only made
        // where it is used).
        const mx::array w4 =
            w.ndim() == 5
                ? mx::reshape(mx::slice(w, {0, t, 0, 0, 0}, {out, t + 1, kh, kw, in}), {out, kh, kw, in})
                : w;
        if (kh == 3 && kw == 3 && stride == 1 && padding == 1) {
            // The kernel adds the bias itself but may return nothing. The fallback leaves the bias
            // out, so it is added afterwards, and takes w and t instead of w4 to read the taps as
            // views.
            if (auto y = nn::convKernel(a[0], w4, b, false)) return *y;
            const mx::array y = shiftedConv3x3(a[0], w, t);
            return b ? mx::add(y, *b) : y;
        }
        mx::array y = mx::conv2d(a[0], w4, {stride, stride}, {padding, padding});
        return b ? mx::add(y, *b) : y;
    });
}

// --- WanCausalConv3d ------------------------------------------------------------------------

WanCausalConv3d::WanCausalConv3d(int in, int out, int kernelT, int kernelS, int strideT, int causalPadding,
                                 int spatialPadding, bool pointwise)
    : kernelT_(kernelT),
      strideT_(strideT),
      causalPadding_(causalPadding),
      spatialPadding_(spatialPadding),
      pointwise_(pointwise),
      weight_(addParameter("weight", mx::zeros({out, kernelT, kernelS, kernelS, in}))),
      bias_(addParameter("bias", mx::zeros({out}))) {}

// Two frames of padding before and one cell around let the 3×3×3 kernel keep the frame count and
// the picture size.
std::shared_ptr<WanCausalConv3d> WanCausalConv3d::cube(int in, int out) {
    return std::make_shared<WanCausalConv3d>(in, out, 3, 3, 1, 2, 1, false);
}
std::shared_ptr<WanCausalConv3d> WanCausalConv3d::pointwiseConv(int in, int out) {
    return std::make_shared<WanCausalConv3d>(in, out, 1, 1, 1, 0, 0, true);
}
// The output has twice the channels, which WanResample::doubling then turns into twice the frames.
std::shared_ptr<WanCausalConv3d> WanCausalConv3d::upsampleTime(int channels) {
    return std::make_shared<WanCausalConv3d>(channels, 2 * channels, 3, 1, 1, 2, 0, false);
}
// Without padding, five frames give (5 − 3) / 2 + 1 = 2. The caller has to put the earlier context
// in front itself.
std::shared_ptr<WanCausalConv3d> WanCausalConv3d::downsampleTime(int channels) {
    return std::make_shared<WanCausalConv3d>(channels, channels, 3, 1, 2, 0, 0, false);
}

mx::array WanCausalConv3d::operator()(const mx::array& x, const std::optional<mx::array>& cache) const {
    const mx::array& w = *weight_;
    const int b = x.shape(0), h = x.shape(2), width = x.shape(3), c = x.shape(4), out = w.shape(0);

    if (pointwise_) {
        // A 1×1×1 kernel looks at no other frame, so the frames are folded into the batch and no
        // cache is needed.
        const mx::array y = frameConv(mx::reshape(x, {b * x.shape(1), h, width, c}), w, *bias_, 1, 0, 0);
        return mx::reshape(y, {b, x.shape(1), h, width, out});
    }
    mx::array input = x;
    int p = causalPadding_;
    // Cached frames replace zero padding one for one: two of them leave p = 0, a single one leaves
    // p = 1.
    if (cache && causalPadding_ > 0) {
        input = mx::concatenate({*cache, x}, 1);
        p = std::max(causalPadding_ - cache->shape(1), 0);
    }
    const int t = input.shape(1);
    // One frame with two of padding gives (1 + 2 − 3) / 1 + 1 = 1. The check of t + p below is
    // needed as well, because integer division rounds towards zero: two unpadded frames at stride
    // 2 would give −1 / 2 + 1 = 1.
    const int n = (t + p - kernelT_) / strideT_ + 1;
    if (t + p < kernelT_ || n <= 0)
        throw std::invalid_argument("WanCausalConv3d: " + std::to_string(t) +
                                    " frames are too few for the kernel");

    std::optional<mx::array> sum;
    for (int i = 0; i < kernelT_; ++i) {
        // Output frame v reads source frame v·stride + i − p; frames before 0 are padding.
        const int v0 = std::max(0, (p - i + strideT_ - 1) / strideT_);
        // v0 is the first output frame for which tap i reads a real frame. With p = 2 and stride 1
        // the taps 0, 1 and 2 start at frames 2, 1 and 0, so for a single frame only tap 2
        // contributes.
        if (v0 >= n) continue;
        // j0 and jLast are the source frames of the first and last output. For five unpadded
        // frames at stride 2, tap 1 reads frames 1 and 3.
        const int j0 = v0 * strideT_ + i - p, jLast = (n - 1) * strideT_ + i - p;
        const int m = n - v0;
        const mx::array frames =
            mx::slice(input, {0, j0, 0, 0, 0}, {b, jLast + 1, h, width, c}, {1, strideT_, 1, 1, 1});
        // The tap's own slice of the kernel, so that a half-precision kernel is widened one tap at a time.
        const mx::array tap = mx::slice(w, {0, i, 0, 0, 0}, {out, i + 1, w.shape(2), w.shape(3), c});
        // The bias is withheld here and added once to the finished sum; otherwise it would count
        // once per tap.
        mx::array y = frameConv(mx::reshape(frames, {b * m, h, width, c}), tap, std::nullopt, 1,
                                spatialPadding_, 0, kernelT_ > 1);
        y = mx::reshape(y, {b, m, y.shape(1), y.shape(2), out});
        // The outputs before v0 get nothing from this tap; zeros in their place line y up with the
        // other taps' n frames.
        if (v0 > 0) y = mx::pad(y, {{0, 0}, {v0, 0}, {0, 0}, {0, 0}, {0, 0}});
        sum = sum ? mx::add(*sum, y) : y;
    }
    return mx::add(*sum, *bias_);
}

// Stores the two newest input frames for the next chunk. With chunks of one frame, keep joins the
// last cached frame to the new one; in the very first chunk it stays at one frame and the next
// call pads the other. The old entry must be read before the store, which replaces it and moves
// the cursor.
mx::array WanCausalConv3d::cachedStep(const mx::array& x, WanCausalCache& cache) const {
    const std::optional<mx::array> cached = cache.currentFrames();
    mx::array keep = lastFrames(x, 2);
    if (cached && keep.shape(1) < 2) keep = mx::concatenate({lastFrames(*cached, 1), keep}, 1);
    mx::array y = (*this)(x, cached);
    cache.store(keep);
    return y;
}

// --- WanRMSNorm -----------------------------------------------------------------------------

WanRMSNorm::WanRMSNorm(int channels)
    : scale_(std::sqrt(static_cast<float>(channels))), gamma_(addParameter("gamma", mx::ones({channels}))) {}

// The constant √channels is folded into gamma, in float32 even if gamma is stored in a narrower
// type.
mx::array WanRMSNorm::gain() const {
    return mx::multiply(mx::astype(*gamma_, mx::float32), mx::array(scale_));
}

mx::array WanRMSNorm::operator()(const mx::array& x) const {
    return nn::scaledNorm(x, gain(), false);
}

mx::array WanRMSNorm::withSilu(const mx::array& x) const {
    return nn::scaledNorm(x, gain(), true);
}

// --- residual layers and blocks -------------------------------------------------------------

WanResidualLayers::WanResidualLayers(int in, int out)
    : norm1_(addChild("layer_0", std::make_shared<WanRMSNorm>(in))),
      conv1_(addChild("layer_2", WanCausalConv3d::cube(in, out))),
      norm2_(addChild("layer_3", std::make_shared<WanRMSNorm>(out))),
      conv2_(addChild("layer_6", WanCausalConv3d::cube(out, out))) {}

// Each convolution takes one cache entry, conv1 before conv2; a change of this order would hand a
// layer another's frames.
mx::array WanResidualLayers::operator()(const mx::array& x, WanCausalCache* cache) const {
    mx::array h = norm1_->withSilu(x);
    h = cache ? conv1_->cachedStep(h, *cache) : (*conv1_)(h);
    // Evaluating between the convolutions lets the first one's working arrays go before the second
    // starts.
    mx::eval(h);
    h = norm2_->withSilu(h);
    return cache ? conv2_->cachedStep(h, *cache) : (*conv2_)(h);
}

WanResidualBlock::WanResidualBlock(int in, int out)
    : residual_(addChild("residual", std::make_shared<WanResidualLayers>(in, out))) {
    // With equal channel counts x can be added as it is, so no shortcut and no parameters for it
    // exist.
    if (in != out) shortcut_ = addChild("shortcut", WanCausalConv3d::pointwiseConv(in, out));
}

// The shortcut is pointwise and stores nothing, so a block takes exactly the two cache entries of
// its residual layers.
mx::array WanResidualBlock::operator()(const mx::array& x, WanCausalCache* cache) const {
    const mx::array skip = shortcut_ ? (**shortcut_)(x) : x;
    return mx::add((*residual_)(x, cache), skip);
}

// --- WanAttentionBlock ----------------------------------------------------------------------

WanAttentionBlock::WanAttentionBlock(int channels)
    : channels_(channels),
      norm_(addChild("norm", std::make_shared<WanRMSNorm>(channels))),
      qkvWeight_(addParameter("to_qkv_weight", mx::zeros({3 * channels, 1, 1, channels}))),
      qkvBias_(addParameter("to_qkv_bias", mx::zeros({3 * channels}))),
      projWeight_(addParameter("proj_weight", mx::zeros({channels, 1, 1, channels}))),
      projBias_(addParameter("proj_bias", mx::zeros({channels}))) {}

// Attends within each frame: frames are folded into the batch and the h · w cells are the
// sequence. Nothing crosses time, so no cache entry is used.
mx::array WanAttentionBlock::operator()(const mx::array& x, int queryRows) const {
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4), n = h * w;
    const mx::array frames = mx::reshape(x, {b * t, h, w, c});
    // The axis of length 1 is the head axis that the attention call expects; there is a single
    // head.
    const mx::array qkv =
        mx::reshape(frameConv((*norm_)(frames), *qkvWeight_, *qkvBias_, 1, 0), {b * t, 1, n, 3 * c});
    // Part 0 holds the queries, 1 the keys and 2 the values, c channels each, cut to the cells
    // [from, to).
    auto part = [&](int i, int from, int to) {
        return mx::slice(qkv, {0, 0, from, i * c}, {b * t, 1, to, (i + 1) * c});
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(channels_));
    // Limits a pass to about kScoreValues query-key scores per frame, but to no less than one
    // query. A positive queryRows overrides this.
    const int rows = queryRows > 0 ? queryRows : std::max(1, kScoreValues / std::max(n, 1));
    // Each query's softmax runs over all keys, so passes over ranges of queries give the same rows.
    std::vector<mx::array> passes;
    for (int from = 0; from < n; from += rows) {
        const int to = std::min(n, from + rows);
        passes.push_back(nn::productInFloat32(qkv.dtype(), {part(0, from, to), part(1, 0, n), part(2, 0, n)},
                                              [scale](const std::vector<mx::array>& a) {
                                                  return mx::fast::scaled_dot_product_attention(a[0], a[1],
                                                                                                a[2], scale);
                                              }));
        // Finishing a pass before the next is built keeps their working memory from adding up. The
        // last one is left to the caller's evaluation.
        if (to < n) mx::eval(passes.back());
    }
    const mx::array o = passes.size() == 1 ? passes.front() : mx::concatenate(passes, 2);
    const mx::array projected = frameConv(mx::reshape(o, {b * t, h, w, c}), *projWeight_, *projBias_, 1, 0);
    return mx::add(mx::reshape(projected, {b, t, h, w, c}), x);
}

// --- WanResample ----------------------------------------------------------------------------

WanResample::WanResample(int channels, Mode mode)
    : mode_(mode),
      weight_(addParameter("resample_weight", mx::zeros({channels, 3, 3, channels}))),
      bias_(addParameter("resample_bias", mx::zeros({channels}))) {
    // The two 2-D modes have no time convolution, so timeConv_ stays empty for them;
    // upsampleTemporal tests this before use.
    if (mode == Mode::upsample3d) timeConv_ = addChild("time_conv", WanCausalConv3d::upsampleTime(channels));
    if (mode == Mode::downsample3d)
        timeConv_ = addChild("time_conv", WanCausalConv3d::downsampleTime(channels));
}

mx::array WanResample::upsampleSpatial(const mx::array& frames) const {
    const std::vector<mx::array> operands{frames, *weight_, *bias_};
    return nn::productInFloat32(resultType(operands), operands, [](const std::vector<mx::array>& a) {
        // The convolution kernel reads the doubled picture from the frames in place.
        if (auto y = nn::convKernel(a[0], a[1], a[2], true)) return *y;
        const int n = a[0].shape(0), h = a[0].shape(1), w = a[0].shape(2), c = a[0].shape(3);
        // The two inserted axes repeat each row and each column, so cell (y, x) fills the 2 × 2
        // cells from (2y, 2x) on.
        const mx::array doubled =
            mx::reshape(mx::broadcast_to(mx::reshape(a[0], {n, h, 1, w, 1, c}), {n, h, 2, w, 2, c}),
                        {n, 2 * h, 2 * w, c});
        return frameConv(doubled, a[1], a[2], 1, 1);
    });
}

mx::array WanResample::downsampleSpatial(const mx::array& frames) const {
    // The padding is on the bottom and right alone: a side of 8 gives (9 − 3) / 2 + 1 = 4, exactly
    // half.
    return frameConv(mx::pad(frames, {{0, 0}, {0, 1}, {0, 1}, {0, 0}}), *weight_, *bias_, 2, 0);
}

// Frame v becomes frames 2v and 2v + 1, from the first and second half of its channels. The
// transpose must bring the halves next to the time axis first, or the reshape would mix cells of
// the picture.
mx::array WanResample::doubling(const mx::array& y) const {
    const int b = y.shape(0), t = y.shape(1), h = y.shape(2), w = y.shape(3), c = y.shape(4) / 2;
    const mx::array halves = mx::transpose(mx::reshape(y, {b, t, h, w, 2, c}), {0, 1, 4, 2, 3, 5});
    return mx::reshape(halves, {b, 2 * t, h, w, c});
}

mx::array WanResample::operator()(const mx::array& x, bool first, WanCausalCache* cache) const {
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3), c = x.shape(4);
    switch (mode_) {
        case Mode::upsample2d: {
            std::vector<mx::array> groups;
            // Eight frames at a time bound the memory of the doubled pictures; 20 frames run as 8,
            // 8 and 4.
            for (int s = 0; s < t; s += 8) {
                const int n = std::min(8, t - s);
                const mx::array group = mx::slice(x, {0, s, 0, 0, 0}, {b, s + n, h, w, c});
                mx::array up = upsampleSpatial(mx::reshape(group, {b * n, h, w, c}));
                mx::eval(up);
                // Back to [B, n, …] per group, so that batches above one keep their frames together.
                groups.push_back(mx::reshape(up, {b, n, 2 * h, 2 * w, c}));
            }
            return groups.size() == 1 ? groups.front() : mx::concatenate(groups, 1);
        }
        case Mode::upsample3d:
            if (!cache) throw std::invalid_argument("WanResample: upsample3d needs a frame cache");
            return upsampleTemporal(x, first, false, *cache);
        case Mode::downsample2d: {
            mx::array y = downsampleSpatial(mx::reshape(x, {b * t, h, w, c}));
            mx::eval(y);
            return mx::reshape(y, {b, t, y.shape(1), y.shape(2), c});
        }
        case Mode::downsample3d: {
            mx::array y = downsampleSpatial(mx::reshape(x, {b * t, h, w, c}));
            y = mx::reshape(y, {b, t, y.shape(1), y.shape(2), c});
            mx::eval(y);
            mx::array result = y;
            if (cache) {
                const WanCausalCache::Entry* e = cache->current();
                if (e && e->kind == WanCausalCache::Entry::Kind::frames) {
                    // The time convolution has no padding, so the previous chunk's last frame goes
                    // in front: four new frames make five and give two. The entry is read here
                    // before the store replaces it.
                    result = (**timeConv_)(mx::concatenate({lastFrames(*e->frames, 1), y}, 1));
                    cache->store(lastFrames(y, 1));
                } else {
                    // With no earlier frames the chunk keeps its frame count. It is stored whole,
                    // though the next chunk takes just its last frame.
                    cache->store(y);
                }
            } else if (t >= 2) {
                result = (**timeConv_)(y);
            }
            mx::eval(result);
            return result;
        }
    }
    throw std::logic_error("WanResample: unknown mode");
}

// Doubles the frames, except the first of a longer video, then doubles the picture. Every branch
// stores exactly one entry, so the cursor moves alike in all of them.
mx::array WanResample::upsampleTemporal(const mx::array& x, bool first, bool single,
                                        WanCausalCache& cache) const {
    if (!timeConv_) throw std::logic_error("WanResample::upsampleTemporal: not an upsample3d resample");
    const WanCausalConv3d& timeConv = **timeConv_;
    const int t = x.shape(1);
    std::optional<mx::array> y;
    if (first && t < 2) {
        if (single) {
            // A latent frame that is the only one is doubled too, so one frame becomes two.
            y = doubling(timeConv(x));
            cache.store(lastFrames(x, 2));
        } else {
            // The frame passes undoubled and the marker records that the time convolution never
            // saw it, so the next chunk starts from zeros instead of this frame.
            cache.store(WanCausalCache::Entry::firstFrameOnly());
            y = x;
        }
    } else if (first) {
        // The first frame is set apart and the others are doubled without it: three frames give 1
        // + 2 · 2 = 5. The cache takes its frames from the rest alone, for the same reason.
        const mx::array rest = mx::slice(x, {0, 1, 0, 0, 0}, x.shape());
        y = mx::concatenate(
            {mx::slice(x, {0, 0, 0, 0, 0}, {x.shape(0), 1, x.shape(2), x.shape(3), x.shape(4)}),
             doubling(timeConv(rest))},
            1);
        cache.store(lastFrames(rest, 2));
    } else {
        const WanCausalCache::Entry* e = cache.current();
        const bool holdsFrames = e && e->kind == WanCausalCache::Entry::Kind::frames;
        mx::array keep = lastFrames(x, 2);
        std::optional<mx::array> convCache = holdsFrames ? e->frames : std::nullopt;
        if (keep.shape(1) < 2) {
            // The convolution pads with zeros after the marker, and the zero frame kept here
            // carries the same context into the following chunk.
            if (e && e->kind == WanCausalCache::Entry::Kind::firstFrameOnly)
                keep = mx::concatenate({mx::zeros_like(keep), keep}, 1);
            else if (holdsFrames)
                keep = mx::concatenate({lastFrames(*e->frames, 1), keep}, 1);
        }
        y = doubling(timeConv(x, convCache));
        cache.store(keep);
    }
    const int b = y->shape(0), frames = y->shape(1), h = y->shape(2), w = y->shape(3), c = y->shape(4);
    const mx::array up = upsampleSpatial(mx::reshape(*y, {b * frames, h, w, c}));
    return mx::reshape(up, {b, frames, 2 * h, 2 * w, c});
}

// --- shortcuts ------------------------------------------------------------------------------

mx::array WanAvgDown::operator()(const mx::array& x) const {
    const int ft = factorT, fs = factorS;
    // Fills up to a multiple of ft with zero frames in front, so the newest frame ends a group:
    // five frames at ft = 2 get one. The outer remainder makes the padding 0 when t already fits.
    const int pad = (ft - x.shape(1) % ft) % ft;
    const mx::array padded = pad ? mx::pad(x, {{0, 0}, {pad, 0}, {0, 0}, {0, 0}, {0, 0}}) : x;
    const int b = padded.shape(0), t = padded.shape(1), h = padded.shape(2), w = padded.shape(3),
              c = padded.shape(4);
    mx::array y = mx::reshape(padded, {b, t / ft, ft, h / fs, fs, w / fs, fs, c});
    y = mx::transpose(y, {0, 1, 3, 5, 7, 2, 4, 6});
    // Each ft × fs × fs block has been moved next to its channels. With c = 96 and both factors 2
    // that makes 768 values, which 192 output channels average in groups of 4. The sides must be
    // multiples of fs and folded one of outChannels, or a reshape fails.
    const int folded = c * ft * fs * fs;
    y = mx::reshape(y, {b, t / ft, h / fs, w / fs, outChannels, folded / outChannels});
    return mx::mean(y, -1);
}

mx::array WanDupUp::operator()(const mx::array& x, bool first) const {
    const int ft = factorT, fs = factorS;
    // Copies of each input channel needed to fill the larger output: 1024 channels to 512 with
    // both factors 2 need 512 · 8 / 1024 = 4.
    const int repeats = outChannels * ft * fs * fs / inChannels;
    const int b = x.shape(0), t = x.shape(1), h = x.shape(2), w = x.shape(3);
    mx::array y = x;
    if (repeats % (ft * fs * fs) == 0) {
        // Every output channel repeats one input channel over its whole ft × fs × fs block: a
        // nearest upsampling, made in one copy.
        const int perInput = repeats / (ft * fs * fs);
        if (perInput > 1) y = mx::repeat(y, perInput, 4);
        y = mx::broadcast_to(mx::reshape(y, {b, t, 1, h, 1, w, 1, outChannels}),
                             {b, t, ft, h, fs, w, fs, outChannels});
    } else {
        // Here one block draws on several input channels. With 4 copies for a block of 8 cells,
        // output channel 0 takes its first frame from input channel 0 and its second from channel
        // 1.
        y = mx::reshape(mx::repeat(x, repeats, 4), {b, t, h, w, outChannels, ft, fs, fs});
        y = mx::transpose(y, {0, 1, 5, 2, 6, 3, 7, 4});
    }
    y = mx::reshape(y, {b, t * ft, h * fs, w * fs, outChannels});
    // Drops the extra copies of the very first frame, so three frames at ft = 2 give 5, the count
    // that upsampleTemporal makes; the sum of both needs equal shapes.
    if (first && ft > 1) y = mx::slice(y, {0, ft - 1, 0, 0, 0}, y.shape());
    return y;
}

// --- WanHead --------------------------------------------------------------------------------

WanHead::WanHead(int in, int out)
    : norm_(addChild("layer_0", std::make_shared<WanRMSNorm>(in))),
      conv_(addChild("layer_2", WanCausalConv3d::cube(in, out))) {}

// Takes one cache entry, the last of a chunk, since the decoder runs the head after all up blocks.
mx::array WanHead::operator()(const mx::array& x, WanCausalCache* cache) const {
    const mx::array h = norm_->withSilu(x);
    return cache ? conv_->cachedStep(h, *cache) : (*conv_)(h);
}

}  // namespace moravel::lance
