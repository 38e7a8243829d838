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

mx::array decodeTemporalUpBlocks(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache, bool first,
                                 bool single) {
    mx::array h = x;
    const int s = temporalBlockCount(decoder);
    for (int i = 0; i < s; ++i) h = (*decoder.upsamples()[i])(h, first, single, &cache);
    return h;
}

mx::array decodeTemporalStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache, bool first,
                              bool single) {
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
    const Area cut{std::max(have.top, want.top), std::max(have.left, want.left), std::min(have.bottom, want.bottom),
                   std::min(have.right, want.right)};
    if (cut.top == have.top && cut.left == have.left && cut.bottom == have.bottom && cut.right == have.right) return x;
    mx::Shape start{0, 0, cut.top - have.top, cut.left - have.left, 0}, stop = x.shape();
    stop[2] = cut.bottom - have.top;
    stop[3] = cut.right - have.left;
    have = cut;
    return mx::slice(x, start, stop);
}

// The spatial stage on one tile's input, computing each layer only where the tile's own part `want`
// (at the input's scale) still depends on it: every 3×3 convolution reaches one cell, an upsampling
// convolution one cell at twice the scale. The cells left out lie in the margins, which the result
// drops; with the same areas at every chunk the tile cache stays consistent. Equals
// decodeSpatialStage on the wanted part up to rounding; nullopt for blocks it does not know.
std::optional<mx::array> spatialStageOfTile(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache,
                                            const Area& want) {
    const auto& blocks = decoder.upsamples();
    const std::size_t s = static_cast<std::size_t>(temporalBlockCount(decoder));
    // Reach still ahead before each residual block and resample, from the head back.
    std::vector<int> reach;
    int ahead = 1;
    for (std::size_t i = blocks.size(); i-- > s;) {
        const WanUpBlock& block = *blocks[i];
        if (const WanResample* r = block.resample()) {
            if (r->mode() != WanResample::Mode::upsample2d) return std::nullopt;
            ahead = (ahead + 1) / 2 + 1;
            reach.push_back(ahead);
        }
        for (std::size_t k = 0; k < block.residuals().size(); ++k) reach.push_back(ahead += 2);
    }
    std::reverse(reach.begin(), reach.end());

    Area have{0, 0, x.shape(2), x.shape(3)}, target = want;
    mx::array h = x;
    std::size_t step = 0;
    for (std::size_t i = s; i < blocks.size(); ++i) {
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
            h = (*r)(h, false, nullptr);
            mx::eval(h);
            if (block.shortcut()) {
                Area shortcutArea = inputArea;
                const mx::array skip = narrowed(input, shortcutArea, have);
                h = mx::add(h, (*block.shortcut())(skip, false));
                mx::eval(h);
            }
            have = have.doubled();
            target = target.doubled();
        }
    }
    h = narrowed(h, have, target.grown(1));
    h = decoder.head()(h, &cache);
    return narrowed(h, have, target);
}

struct TileGrid {
    std::vector<Range> rows, columns;
    TileGrid(int height, int width, int tiles) : rows(splitRange(height, tiles)), columns(splitRange(width, tiles)) {}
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
                            const TileGrid& grid, std::size_t r, std::size_t k, std::vector<WanCausalCache>& tileCaches,
                            bool multiFrame) {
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

// The columns [left, right) of the stage input under one column of temporal blocks, from row `top`
// to the rows made so far, cut to what later tiles read.
struct Piece {
    int left = 0, right = 0, top = 0;
    std::optional<mx::array> x;
};

// Rows [top, bottom) × columns [left, right) of the stage input, from the pieces that hold them.
mx::array gathered(const std::vector<Piece>& pieces, int top, int bottom, int left, int right) {
    std::vector<mx::array> parts;
    for (const Piece& p : pieces) {
        if (p.right <= left || p.left >= right) continue;
        if (!p.x || top < p.top || bottom > p.top + p.x->shape(2))
            throw std::logic_error("WanVAE::decode: a tile reads rows that are not made or already dropped");
        const mx::array& x = *p.x;
        parts.push_back(mx::slice(x, {0, 0, top - p.top, std::max(left, p.left) - p.left, 0},
                                  {x.shape(0), x.shape(1), bottom - p.top, std::min(right, p.right) - p.left,
                                   x.shape(4)}));
    }
    return concatenated(parts, 3);
}

// The temporal up blocks in blocks of latent rows and columns, each with its own cache and margins
// wider than the up blocks' reach on the sides that have neighbours. Each block's result joins the
// rows made before in its column; the spatial tiles whose input is then complete run at once, and
// each column keeps only the rows that later tiles read, so that besides one block's work the
// temporal side holds about one tile row's input across the picture.
mx::array decodeBlocksAndTiles(const WanDecoder3d& decoder, const mx::array& middle, WanCausalCache& cache,
                               std::vector<WanCausalCache>& blockCaches, std::vector<WanCausalCache>& tileCaches,
                               int tiles, int blockCells, bool first, bool single, bool multiFrame,
                               const std::function<bool()>& isCancelled) {
    const int b = middle.shape(0), t = middle.shape(1), h = middle.shape(2), w = middle.shape(3), c = middle.shape(4);
    auto blocks = [blockCells](int n) { return splitRange(n, std::max(1, (n + blockCells - 1) / blockCells)); };
    const std::vector<Range> blockRows = blocks(h), blockColumns = blocks(w);
    if (blockRows.size() == 1 && blockColumns.size() == 1) {
        // One block: the up blocks on the whole picture, with the main cache as the Part has it.
        const mx::array x = decodeTemporalUpBlocks(decoder, middle, cache, first, single);
        mx::eval(x);
        if (first) tileCaches.assign(TileGrid(x.shape(2), x.shape(3), tiles).count(), WanCausalCache());
        return decodeSpatialTiles(decoder, x, tileCaches, tiles, multiFrame, isCancelled);
    }
    if (first) blockCaches.assign(blockRows.size() * blockColumns.size(), WanCausalCache());
    std::optional<TileGrid> grid;
    int height = 0, width = 0;
    std::vector<Piece> pieces(blockColumns.size());
    std::size_t nextRow = 0;  // the first tile row not yet run
    std::vector<mx::array> rows;
    for (std::size_t i = 0; i < blockRows.size(); ++i) {
        const auto [a0, a1] = blockRows[i];
        const int top = std::max(a0 - kTemporalBlockMargin, 0), bottom = std::min(a1 + kTemporalBlockMargin, h);
        // The tile rows [nextRow, endRow) that this block row completes, run column by column.
        std::size_t endRow = nextRow, nextColumn = 0;
        std::vector<std::vector<mx::array>> tileRows;
        for (std::size_t j = 0; j < blockColumns.size(); ++j) {
            const auto [b0, b1] = blockColumns[j];
            const int left = std::max(b0 - kTemporalBlockMargin, 0), right = std::min(b1 + kTemporalBlockMargin, w);
            WanCausalCache& blockCache = blockCaches[i * blockColumns.size() + j];
            blockCache.cursor = 0;
            const mx::array out = decodeTemporalUpBlocks(
                decoder, mx::slice(middle, {0, 0, top, left, 0}, {b, t, bottom, right, c}), blockCache, first, single);
            const int scale = out.shape(2) / (bottom - top);
            const mx::array crop =
                mx::slice(out, {0, 0, scale * (a0 - top), scale * (b0 - left), 0},
                          {b, out.shape(1), scale * (a1 - top), scale * (b1 - left), out.shape(4)});
            Piece& piece = pieces[j];
            piece.left = scale * b0;
            piece.right = scale * b1;
            if (piece.x) {
                piece.x = mx::concatenate({*piece.x, crop}, 2);
            } else {
                // A copy, so that the block's margins are freed.
                piece.x = mx::contiguous(crop);
                piece.top = scale * a0;
            }
            std::vector<mx::array> pending = blockCache.cachedArrays();
            pending.push_back(*piece.x);
            mx::eval(pending);
            if (!multiFrame) blockCache = WanCausalCache();
            mx::clear_cache();
            if (!grid) {
                height = scale * h;
                width = scale * w;
                grid.emplace(height, width, tiles);
                if (first) tileCaches.assign(grid->count(), WanCausalCache());
            }
            if (j == 0) {
                while (endRow < grid->rows.size() && grid->inputRows(endRow, height).second <= scale * a1) ++endRow;
                tileRows.assign(endRow - nextRow, {});
            }
            for (; nextColumn < grid->columns.size() && grid->inputColumns(nextColumn, width).second <= piece.right;
                 ++nextColumn) {
                const auto [l, r] = grid->inputColumns(nextColumn, width);
                for (std::size_t row = nextRow; row < endRow; ++row) {
                    poll(isCancelled);
                    const auto [y0, y1] = grid->inputRows(row, height);
                    tileRows[row - nextRow].push_back(decodeSpatialTile(decoder, gathered(pieces, y0, y1, l, r), height,
                                                                        width, *grid, row, nextColumn, tileCaches,
                                                                        multiFrame));
                }
            }
            // Columns left of what the remaining tiles of these rows read keep only the rows that
            // later tile rows read.
            const int neededFrom =
                nextColumn < grid->columns.size() ? grid->inputColumns(nextColumn, width).first : width;
            const int keepFrom = endRow < grid->rows.size() ? grid->inputRows(endRow, height).first : height;
            for (std::size_t k = 0; k <= j; ++k) {
                Piece& p = pieces[k];
                if (!p.x || p.right > neededFrom || keepFrom <= p.top) continue;
                const int made = p.top + p.x->shape(2);
                if (keepFrom >= made) {
                    p.x.reset();
                } else {
                    const mx::array& x = *p.x;
                    p.x = mx::contiguous(mx::slice(x, {0, 0, keepFrom - p.top, 0, 0}, x.shape()));
                    mx::eval(*p.x);
                    p.top = keepFrom;
                }
            }
            mx::clear_cache();
        }
        for (auto& tileRow : tileRows) {
            rows.push_back(concatenated(tileRow, 3));
            mx::eval(rows.back());
        }
        nextRow = endRow;
    }
    return concatenated(rows, 2);
}

}  // namespace

mx::array decodeSpatialTiles(const WanDecoder3d& decoder, const mx::array& x, std::vector<WanCausalCache>& tileCaches,
                             int tiles, bool multiFrame, const std::function<bool()>& isCancelled) {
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
            const mx::array input = mx::slice(x, {0, 0, top, left, 0}, {x.shape(0), x.shape(1), bottom, right, x.shape(4)});
            row.push_back(decodeSpatialTile(decoder, input, height, width, grid, r, k, tileCaches, multiFrame));
        }
        rows.push_back(concatenated(row, 3));
        mx::eval(rows.back());
    }
    return concatenated(rows, 2);
}

mx::array decode(const WanVAEDecoder& vae, const mx::array& latents, const std::function<bool()>& isCancelled) {
    return decode(vae, latents, isCancelled, kTemporalBlockCells);
}

mx::array decode(const WanVAEDecoder& vae, const mx::array& latents, const std::function<bool()>& isCancelled,
                 int blockCells) {
    const WanDecoder3d& decoder = vae.decoder();
    const mx::array z = mx::astype(latents, vae.conv2().parameter("weight")->dtype());
    const int b = z.shape(0), frames = z.shape(1), h = z.shape(2), w = z.shape(3), c = z.shape(4);
    const int tiles = tileCount(h, w);
    WanCausalCache cache;
    std::vector<WanCausalCache> blockCaches, tileCaches;
    std::vector<mx::array> outputs;
    for (int d = 0; d < frames; ++d) {
        poll(isCancelled);
        mx::array x = vae.conv2()(mx::slice(z, {0, d, 0, 0, 0}, {b, d + 1, h, w, c}));
        cache.cursor = 0;
        mx::array out = x;
        if (tiles > 1) {
            const mx::array middle = decodeTemporalMiddle(decoder, x, cache);
            out = decodeBlocksAndTiles(decoder, middle, cache, blockCaches, tileCaches, tiles, std::max(blockCells, 1),
                                      d == 0, frames == 1, frames > 1, isCancelled);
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
    mx::array pictures = mx::astype(mx::clip(unpatchify(concatenated(outputs, 1)), mx::array(-1.0f), mx::array(1.0f)),
                                    mx::float32);
    mx::eval(pictures);
    return pictures;
}

}  // namespace moravel::lance::WanVAE
