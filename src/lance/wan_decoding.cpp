// The decoding of the Wan autoencoder: one latent frame per chunk with the frame cache carrying the
// temporal context, and the spatial half of the decoder in tiles with overlapping margins so that
// memory stays bounded as the picture grows.
#include <algorithm>
#include <optional>

#include "lance/wan_vae.h"
#include "runtime/cancellation.h"

namespace moravel::lance::WanVAE {
namespace {

// Stage-input cells around each tile; more than the spatial stage's reach, so tiles match the
// whole picture up to rounding.
constexpr int kTileMargin = 12;

// Latent cells around each block of the temporal up blocks: their reach is 9¾ latent cells (six
// convolutions and an upsampling convolution at the latent side, six and another at twice it).
constexpr int kTemporalBlockMargin = 10;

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

mx::array decodeTemporalMiddle(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache) {
    mx::array h = decoder.conv1().cachedStep(x, cache);
    h = decoder.middle()(h, &cache);
    mx::eval(h);
    return h;
}

mx::array decodeTemporalUpBlocks(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache,
                                 bool first, bool single) {
    mx::array h = x;
    const int s = temporalBlockCount(decoder);
    for (int i = 0; i < s; ++i) h = (*decoder.upsamples()[i])(h, first, single, &cache);
    return h;
}

mx::array decodeTemporalStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache,
                              bool first, bool single) {
    return decodeTemporalUpBlocks(decoder, decodeTemporalMiddle(decoder, x, cache), cache, first, single);
}

mx::array decodeSpatialStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache) {
    const int s = temporalBlockCount(decoder);
    mx::array h = x;
    for (std::size_t i = s; i < decoder.upsamples().size(); ++i)
        h = (*decoder.upsamples()[i])(h, false, false, &cache);
    return decoder.head()(h, &cache);
}

namespace {

// Rows and columns [top, bottom) × [left, right) at one scale of the spatial stage, in the tile
// input's frame.
struct Area {
    int top, left, bottom, right;
    Area grown(int by) const { return {top - by, left - by, bottom + by, right + by}; }
    Area doubled() const { return {2 * top, 2 * left, 2 * bottom, 2 * right}; }
};

// x (covering `have`) cut down to `want` where it covers more; `have` follows.
mx::array narrowed(const mx::array& x, Area& have, const Area& want) {
    const Area cut{std::max(have.top, want.top), std::max(have.left, want.left),
                   std::min(have.bottom, want.bottom), std::min(have.right, want.right)};
    if (cut.top == have.top && cut.left == have.left && cut.bottom == have.bottom && cut.right == have.right)
        return x;
    mx::Shape start{0, 0, cut.top - have.top, cut.left - have.left, 0}, stop = x.shape();
    stop[2] = cut.bottom - have.top;
    stop[3] = cut.right - have.left;
    have = cut;
    return mx::slice(x, start, stop);
}

// Up blocks [from, to) on x, computing each layer only where the part `target` of the result (given
// at x's scale, in x's frame) still depends on it, grown by `after` cells at the result's scale for
// what follows: every 3×3 convolution reaches one cell, an upsampling convolution one cell at twice
// the scale. The cells left out lie in the margins, which the caller drops; with the same areas at
// every chunk the caches stay consistent. Returns the result on `target` (now at the result's scale)
// grown by `after`, within the picture, and sets `have` to the area it covers; nullopt for blocks it
// does not know.
std::optional<mx::array> upBlocksOnArea(const WanDecoder3d& decoder, std::size_t from, std::size_t to,
                                        const mx::array& x, WanCausalCache& cache, Area& target, int after,
                                        bool first, bool single, Area& have) {
    const auto& blocks = decoder.upsamples();
    // Reach still ahead before each residual block and resample, from the end back.
    std::vector<int> reach;
    int ahead = after;
    for (std::size_t i = to; i-- > from;) {
        const WanUpBlock& block = *blocks[i];
        if (const WanResample* r = block.resample()) {
            if (r->mode() != WanResample::Mode::upsample2d && r->mode() != WanResample::Mode::upsample3d)
                return std::nullopt;
            ahead = (ahead + 1) / 2 + 1;
            reach.push_back(ahead);
        }
        for (std::size_t k = 0; k < block.residuals().size(); ++k) reach.push_back(ahead += 2);
    }
    std::reverse(reach.begin(), reach.end());

    have = {0, 0, x.shape(2), x.shape(3)};
    mx::array h = x;
    std::size_t step = 0;
    for (std::size_t i = from; i < to; ++i) {
        const WanUpBlock& block = *blocks[i];
        const mx::array input = h;
        const Area inputArea = have;
        for (const auto& residual : block.residuals()) {
            h = narrowed(h, have, target.grown(reach[step++]));
            h = (*residual)(h, &cache);
            mx::eval(h);
        }
        if (const WanResample* r = block.resample()) {
            h = narrowed(h, have, target.grown(reach[step++]));
            h = r->mode() == WanResample::Mode::upsample3d ? r->upsampleTemporal(h, first, single, cache)
                                                           : (*r)(h, first, nullptr);
            mx::eval(h);
            if (block.shortcut()) {
                Area shortcutArea = inputArea;
                const mx::array skip = narrowed(input, shortcutArea, have);
                h = mx::add(h, (*block.shortcut())(skip, first));
                mx::eval(h);
            }
            have = have.doubled();
            target = target.doubled();
        }
    }
    return narrowed(h, have, target.grown(after));
}

// The spatial stage on one tile's input, each layer computed only where the tile's own part `want`
// (at the input's scale) still depends on it. Equals decodeSpatialStage on the wanted part up to
// rounding; nullopt for blocks it does not know.
std::optional<mx::array> spatialStageOfTile(const WanDecoder3d& decoder, const mx::array& x,
                                            WanCausalCache& cache, const Area& want) {
    Area target = want, have{};
    const std::size_t s = static_cast<std::size_t>(temporalBlockCount(decoder));
    std::optional<mx::array> h =
        upBlocksOnArea(decoder, s, decoder.upsamples().size(), x, cache, target, 1, false, false, have);
    if (!h) return std::nullopt;
    return narrowed(decoder.head()(*h, &cache), have, target);
}

struct TileGrid {
    std::vector<Range> rows, columns;
    TileGrid(int height, int width, int tiles)
        : rows(splitRange(height, tiles)), columns(splitRange(width, tiles)) {}
    std::size_t count() const { return rows.size() * columns.size(); }
    // The stage-input rows that tile row r reads, and the columns that tile column k reads.
    Range inputRows(std::size_t r, int height) const { return withMargins(rows[r], height); }
    Range inputColumns(std::size_t k, int width) const { return withMargins(columns[k], width); }
    static Range withMargins(Range own, int n) {
        return {std::max(own.first - kTileMargin, 0), std::min(own.second + kTileMargin, n)};
    }
};

// Tile (r, k) of the spatial stage on its input `input` (the rows and columns that it reads),
// evaluated; the tile's cache lives on when the decode has more frames.
mx::array decodeSpatialTile(const WanDecoder3d& decoder, const mx::array& input, int height, int width,
                            const TileGrid& grid, std::size_t r, std::size_t k,
                            std::vector<WanCausalCache>& tileCaches, bool multiFrame) {
    const auto [r0, r1] = grid.rows[r];
    const auto [c0, c1] = grid.columns[k];
    const int top = grid.inputRows(r, height).first, left = grid.inputColumns(k, width).first;
    WanCausalCache& cache = tileCaches[r * grid.columns.size() + k];
    cache.cursor = 0;
    const Area want{r0 - top, c0 - left, r1 - top, c1 - left};
    std::optional<mx::array> narrow = spatialStageOfTile(decoder, input, cache, want);
    mx::array crop = narrow ? *narrow : mx::array(0.0f);
    if (!narrow) {
        const mx::array out = decodeSpatialStage(decoder, input, cache);
        const int y0 = 2 * want.top, x0 = 2 * want.left;
        crop = mx::slice(out, {0, 0, y0, x0, 0},
                         {out.shape(0), out.shape(1), y0 + 2 * (r1 - r0), x0 + 2 * (c1 - c0), out.shape(4)});
    }
    if (multiFrame) {
        std::vector<mx::array> pending = cache.cachedArrays();
        pending.push_back(crop);
        mx::eval(pending);
    } else {
        cache = WanCausalCache();
        mx::eval(crop);
    }
    mx::clear_cache();
    return crop;
}

// The temporal up blocks in blocks of tiles: each block makes the stage input that its tiles read,
// margins included, from the middle's output with margins wider than the up blocks' reach, and with
// its own cache; its tiles then run and the block is dropped. So besides the output only one
// block's work is held, however large the picture. Tiles are visited block by block, in each block
// row by row; every tile keeps its own cache as in decodeSpatialTiles.
mx::array decodeBlocksAndTiles(const WanDecoder3d& decoder, const mx::array& middle, WanCausalCache& cache,
                               std::vector<WanCausalCache>& blockCaches,
                               std::vector<WanCausalCache>& tileCaches, int tiles, int blockCells, bool first,
                               bool single, bool multiFrame, const std::function<bool()>& isCancelled) {
    const int b = middle.shape(0), t = middle.shape(1), h = middle.shape(2), w = middle.shape(3),
              c = middle.shape(4);
    const int s = temporalBlockCount(decoder), scale = 1 << s;
    const TileGrid grid(scale * h, scale * w, tiles);
    WanCausalCache fresh;
    fresh.holdsFrames = multiFrame;
    // A tile covers about four latent cells a side.
    const int perBlock = std::max(1, blockCells / 4);
    auto groups = [perBlock](std::size_t n) {
        const int count = static_cast<int>(n);
        return splitRange(count, (count + perBlock - 1) / perBlock);
    };
    const std::vector<Range> blockRows = groups(grid.rows.size()), blockColumns = groups(grid.columns.size());
    if (blockRows.size() == 1 && blockColumns.size() == 1) {
        // One block: the up blocks on the whole picture, with the main cache as the Part has it.
        const mx::array x = decodeTemporalUpBlocks(decoder, middle, cache, first, single);
        mx::eval(x);
        if (first) tileCaches.assign(grid.count(), fresh);
        return decodeSpatialTiles(decoder, x, tileCaches, tiles, multiFrame, isCancelled);
    }
    if (first) {
        blockCaches.assign(blockRows.size() * blockColumns.size(), fresh);
        tileCaches.assign(grid.count(), fresh);
    }
    const int height = scale * h, width = scale * w;
    // The latent cells [first, second) whose stage input covers what tiles [from, to) read.
    auto latentCells = [scale](Range read) {
        return Range{read.first / scale, (read.second + scale - 1) / scale};
    };
    std::vector<mx::array> rows;
    for (std::size_t i = 0; i < blockRows.size(); ++i) {
        const auto [r0, r1] = blockRows[i];
        const auto [a0, a1] =
            latentCells({grid.inputRows(r0, height).first, grid.inputRows(r1 - 1, height).second});
        const int top = std::max(a0 - kTemporalBlockMargin, 0),
                  bottom = std::min(a1 + kTemporalBlockMargin, h);
        std::vector<std::vector<mx::array>> tileRows(r1 - r0);
        for (std::size_t j = 0; j < blockColumns.size(); ++j) {
            const auto [k0, k1] = blockColumns[j];
            const auto [b0, b1] =
                latentCells({grid.inputColumns(k0, width).first, grid.inputColumns(k1 - 1, width).second});
            const int left = std::max(b0 - kTemporalBlockMargin, 0),
                      right = std::min(b1 + kTemporalBlockMargin, w);
            WanCausalCache& blockCache = blockCaches[i * blockColumns.size() + j];
            blockCache.cursor = 0;
            // Each layer only where the block's own cells depend on it, so neither the work nor the
            // memory of its last layers grows with the margins. Temporal blocks upsample, so the
            // area is always known.
            Area own{a0 - top, b0 - left, a1 - top, b1 - left}, made{};
            const mx::array block =
                *upBlocksOnArea(decoder, 0, static_cast<std::size_t>(s),
                                mx::slice(middle, {0, 0, top, left, 0}, {b, t, bottom, right, c}), blockCache,
                                own, 0, first, single, made);
            std::vector<mx::array> pending = blockCache.cachedArrays();
            pending.push_back(block);
            mx::eval(pending);
            mx::clear_cache();
            const int y = scale * a0, x = scale * b0;
            for (int r = r0; r < r1; ++r) {
                const auto [y0, y1] = grid.inputRows(r, height);
                for (int k = k0; k < k1; ++k) {
                    poll(isCancelled);
                    const auto [x0, x1] = grid.inputColumns(k, width);
                    const mx::array input = mx::slice(block, {0, 0, y0 - y, x0 - x, 0},
                                                      {b, block.shape(1), y1 - y, x1 - x, block.shape(4)});
                    tileRows[r - r0].push_back(
                        decodeSpatialTile(decoder, input, height, width, grid, r, k, tileCaches, multiFrame));
                }
            }
        }
        for (auto& tileRow : tileRows) {
            rows.push_back(concatenated(tileRow, 3));
            mx::eval(rows.back());
        }
    }
    return concatenated(rows, 2);
}

}  // namespace

mx::array decodeSpatialTiles(const WanDecoder3d& decoder, const mx::array& x,
                             std::vector<WanCausalCache>& tileCaches, int tiles, bool multiFrame,
                             const std::function<bool()>& isCancelled) {
    const int height = x.shape(2), width = x.shape(3);
    const TileGrid grid(height, width, tiles);
    if (tileCaches.size() != grid.count())
        throw std::invalid_argument("WanVAE::decodeSpatialTiles: one cache per tile is needed");
    std::vector<mx::array> rows;
    for (std::size_t r = 0; r < grid.rows.size(); ++r) {
        const auto [top, bottom] = grid.inputRows(r, height);
        std::vector<mx::array> row;
        for (std::size_t k = 0; k < grid.columns.size(); ++k) {
            poll(isCancelled);
            const auto [left, right] = grid.inputColumns(k, width);
            const mx::array input =
                mx::slice(x, {0, 0, top, left, 0}, {x.shape(0), x.shape(1), bottom, right, x.shape(4)});
            row.push_back(
                decodeSpatialTile(decoder, input, height, width, grid, r, k, tileCaches, multiFrame));
        }
        rows.push_back(concatenated(row, 3));
        mx::eval(rows.back());
    }
    return concatenated(rows, 2);
}

mx::array decode(const WanVAEDecoder& vae, const mx::array& latents,
                 const std::function<bool()>& isCancelled) {
    return decode(vae, latents, isCancelled, kTemporalBlockCells);
}

mx::array decode(const WanVAEDecoder& vae, const mx::array& latents, const std::function<bool()>& isCancelled,
                 int blockCells) {
    const WanDecoder3d& decoder = vae.decoder();
    const mx::array z = mx::astype(latents, vae.conv2().parameter("weight")->dtype());
    const int b = z.shape(0), frames = z.shape(1), h = z.shape(2), w = z.shape(3), c = z.shape(4);
    const int tiles = tileCount(h, w);
    WanCausalCache cache;
    cache.holdsFrames = frames > 1;
    std::vector<WanCausalCache> blockCaches, tileCaches;
    std::vector<mx::array> outputs;
    for (int d = 0; d < frames; ++d) {
        poll(isCancelled);
        mx::array x = vae.conv2()(mx::slice(z, {0, d, 0, 0, 0}, {b, d + 1, h, w, c}));
        cache.cursor = 0;
        mx::array out = x;
        if (tiles > 1) {
            const mx::array middle = decodeTemporalMiddle(decoder, x, cache);
            out = decodeBlocksAndTiles(decoder, middle, cache, blockCaches, tileCaches, tiles,
                                       std::max(blockCells, 1), d == 0, frames == 1, frames > 1, isCancelled);
        } else {
            x = decodeTemporalStage(decoder, x, cache, d == 0, frames == 1);
            out = decodeSpatialStage(decoder, x, cache);
        }
        std::vector<mx::array> pending = cache.cachedArrays();
        pending.push_back(out);
        mx::eval(pending);
        outputs.push_back(out);
        mx::clear_cache();
    }
    mx::array pictures = mx::astype(
        mx::clip(unpatchify(concatenated(outputs, 1)), mx::array(-1.0f), mx::array(1.0f)), mx::float32);
    mx::eval(pictures);
    return pictures;
}

}  // namespace moravel::lance::WanVAE
