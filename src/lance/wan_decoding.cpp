// The decoding of the Wan autoencoder: one latent frame per chunk with the frame cache carrying the
// temporal context, and the spatial half of the decoder in tiles with overlapping margins so that
// memory stays bounded as the picture grows.
#include <algorithm>

#include "lance/wan_vae.h"
#include "runtime/cancellation.h"

namespace moravel::lance::WanVAE {
namespace {

// Stage-input cells around each tile; more than the spatial stage's reach, so tiles match the
// whole picture up to rounding.
constexpr int kTileMargin = 12;

void poll(const std::function<bool()>& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

mx::array concatenated(const std::vector<mx::array>& parts, int axis) {
    return parts.size() == 1 ? parts.front() : mx::concatenate(parts, axis);
}

}  // namespace

int tileCount(int h, int w) {
    const int side = std::max(h, w);
    const int whole = side / 4, rest = side % 4;
    const int rounded = rest < 2 ? whole : rest > 2 ? whole + 1 : whole + (whole % 2);
    return std::max(1, rounded);
}

std::vector<Range> splitRange(int n, int count) {
    std::vector<Range> out;
    if (count <= 0 || n <= 0) return out;
    const int size = n / count, longer = n % count;
    int start = 0;
    for (int i = 0; i < count; ++i) {
        const int length = size + (i < longer ? 1 : 0);
        if (length > 0) out.emplace_back(start, start + length);
        start += length;
    }
    return out;
}

int temporalBlockCount(const WanDecoder3d& decoder) {
    int count = 0;
    for (const auto& block : decoder.upsamples()) {
        if (!block->upsamplesTime()) break;
        ++count;
    }
    return count;
}

mx::array decodeTemporalStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache, bool first,
                              bool single) {
    mx::array h = decoder.conv1().cachedStep(x, cache);
    h = decoder.middle()(h, &cache);
    mx::eval(h);
    const int s = temporalBlockCount(decoder);
    for (int i = 0; i < s; ++i) h = (*decoder.upsamples()[i])(h, first, single, &cache);
    return h;
}

mx::array decodeSpatialStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache) {
    const int s = temporalBlockCount(decoder);
    mx::array h = x;
    for (std::size_t i = s; i < decoder.upsamples().size(); ++i)
        h = (*decoder.upsamples()[i])(h, false, false, &cache);
    return decoder.head()(h, &cache);
}

mx::array decodeSpatialTiles(const WanDecoder3d& decoder, const mx::array& x, std::vector<WanCausalCache>& tileCaches,
                             int tiles, bool multiFrame, const std::function<bool()>& isCancelled) {
    const int b = x.shape(0), t = x.shape(1), height = x.shape(2), width = x.shape(3), c = x.shape(4);
    const std::vector<Range> rows = splitRange(height, tiles), columns = splitRange(width, tiles);
    if (tileCaches.size() != rows.size() * columns.size())
        throw std::invalid_argument("WanVAE::decodeSpatialTiles: one cache per tile is needed");
    std::vector<mx::array> bands;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto [r0, r1] = rows[r];
        const int top = std::max(r0 - kTileMargin, 0), bottom = std::min(r1 + kTileMargin, height);
        std::vector<mx::array> band;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            poll(isCancelled);
            const auto [c0, c1] = columns[k];
            const int left = std::max(c0 - kTileMargin, 0), right = std::min(c1 + kTileMargin, width);
            WanCausalCache& cache = tileCaches[r * columns.size() + k];
            cache.cursor = 0;
            const mx::array input = mx::slice(x, {0, 0, top, left, 0}, {b, t, bottom, right, c});
            const mx::array out = decodeSpatialStage(decoder, input, cache);
            const int y0 = 2 * (r0 - top), x0 = 2 * (c0 - left);
            mx::array crop = mx::slice(out, {0, 0, y0, x0, 0},
                                       {b, out.shape(1), y0 + 2 * (r1 - r0), x0 + 2 * (c1 - c0), out.shape(4)});
            if (multiFrame) {
                std::vector<mx::array> pending = cache.cachedArrays();
                pending.push_back(crop);
                mx::eval(pending);
            } else {
                cache = WanCausalCache();
                mx::eval(crop);
            }
            band.push_back(crop);
            mx::clear_cache();
        }
        mx::array joined = concatenated(band, 3);
        mx::eval(joined);
        bands.push_back(joined);
    }
    return concatenated(bands, 2);
}

mx::array decode(const WanVAEDecoder& vae, const mx::array& latents, const std::function<bool()>& isCancelled) {
    const WanDecoder3d& decoder = vae.decoder();
    const mx::array z = mx::astype(latents, vae.conv2().parameter("weight")->dtype());
    const int b = z.shape(0), frames = z.shape(1), h = z.shape(2), w = z.shape(3), c = z.shape(4);
    const int tiles = tileCount(h, w);
    WanCausalCache cache;
    std::vector<WanCausalCache> tileCaches;
    std::vector<mx::array> outputs;
    for (int d = 0; d < frames; ++d) {
        poll(isCancelled);
        mx::array x = vae.conv2()(mx::slice(z, {0, d, 0, 0, 0}, {b, d + 1, h, w, c}));
        cache.cursor = 0;
        x = decodeTemporalStage(decoder, x, cache, d == 0, frames == 1);
        mx::array out = x;
        if (tiles > 1) {
            mx::eval(x);
            if (d == 0) {
                const std::size_t count = splitRange(x.shape(2), tiles).size() * splitRange(x.shape(3), tiles).size();
                tileCaches.assign(count, WanCausalCache());
            }
            out = decodeSpatialTiles(decoder, x, tileCaches, tiles, frames > 1, isCancelled);
        } else {
            out = decodeSpatialStage(decoder, x, cache);
        }
        std::vector<mx::array> pending = cache.cachedArrays();
        pending.push_back(out);
        mx::eval(pending);
        outputs.push_back(out);
        mx::clear_cache();
    }
    mx::array pictures = mx::astype(mx::clip(unpatchify(concatenated(outputs, 1)), mx::array(-1.0f), mx::array(1.0f)),
                                    mx::float32);
    mx::eval(pictures);
    return pictures;
}

}  // namespace moravel::lance::WanVAE
