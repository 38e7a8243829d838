// The rotary embedding as one custom mlx operation with a CPU evaluation: it reads each table
// entry once for four heads and computes in float32 without the array form's intermediates.
#include <mlx/primitives.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "image/flux2_embeddings.h"
#include "nn/row_threads.h"
#include "nn/typed_cpu_eval.h"

namespace moravel::image {
namespace {

constexpr int kHeadsPerStep = 4;
// Rows below this many elements are rotated on one thread; the start-up of threads costs more.
constexpr std::size_t kParallelElements = 1 << 18;

// The sizes the kernel needs are fixed when the operation is built, because evaluation happens
// later. A field added here also has to be compared in is_equivalent, or two different rotations
// could be taken for the same one.
struct RopeShape {
    int seq;
    int heads;
    int headDim;
    int batch;
    int rotaryBatchStride;  // 0 for a table shared by the batch, seq for one table per item
};

// Rotates the rows [rowBegin, rowEnd) of a dense [batch, seq, heads, headDim] array. Each pair of
// neighbouring elements is turned by the angle of its position: with c = 0 and sn = 1 the pair (3,
// 5) becomes (-5, 3). Ranges that do not overlap write to separate parts of out, so they can run
// at the same time.
template <class T>
void rotateRows(const T* x, const float* cos, const float* sin, T* out, const RopeShape& shape, int rowBegin,
                int rowEnd) {
    // Rounded up so that a remainder gets a group of its own: 6 heads give 2 groups, heads 0 to 3
    // and heads 4 to 5, where lastHead cuts the second one short.
    const int groups = (shape.heads + kHeadsPerStep - 1) / kHeadsPerStep;
    const int half = shape.headDim / 2;
    for (int row = rowBegin; row < rowEnd; ++row) {  // row = b × seq + s
        const int b = row / shape.seq;
        const int s = row - b * shape.seq;
        // With a shared table the stride is 0 and b drops out. With one table per item and seq =
        // 10, row 23 is b = 2, s = 3 and reads table row 3 + 2 × 10 = 23.
        const std::size_t tableRow =
            (static_cast<std::size_t>(s) + static_cast<std::size_t>(b) * shape.rotaryBatchStride) *
            shape.headDim;
        for (int g = 0; g < groups; ++g) {
            const int lastHead = std::min(shape.heads, (g + 1) * kHeadsPerStep);
            for (int p = 0; p < half; ++p) {
                // Only the even entry of each table pair is read, so the tables must hold the same
                // value at 2p and 2p + 1.
                const float c = cos[tableRow + 2 * p];
                const float sn = sin[tableRow + 2 * p];
                for (int h = g * kHeadsPerStep; h < lastHead; ++h) {
                    const std::size_t o =
                        (static_cast<std::size_t>(row) * shape.heads + h) * shape.headDim + 2 * p;
                    const float x0 = static_cast<float>(x[o]);
                    const float x1 = static_cast<float>(x[o + 1]);
                    out[o] = static_cast<T>(x0 * c - x1 * sn);
                    out[o + 1] = static_cast<T>(x1 * c + x0 * sn);
                }
            }
        }
    }
}

template <class T>
void rotate(const T* x, const float* cos, const float* sin, T* out, const RopeShape& shape) {
    const int rows = shape.batch * shape.seq;
    const std::size_t elements = static_cast<std::size_t>(rows) * shape.heads * shape.headDim;
    // Compares the element count, not the rows: 512 rows of 16 heads with 32 elements make exactly
    // 262144, which is no longer below the limit and gets the thread budget.
    const int threads =
        elements < kParallelElements ? 1 : nn::threadBudget();
    nn::splitRows(rows, threads, [&](int, std::int64_t begin, std::int64_t end) {
        rotateRows(x, cos, sin, out, shape, static_cast<int>(begin), static_cast<int>(end));
    });
}

// The graph node behind applyRotaryKernel. Its inputs are x, cos and sin in that order, and it
// trusts their layout and types to have been settled there.
class Flux2ApplyRope : public mx::UnaryPrimitive {
public:
    Flux2ApplyRope(mx::Stream stream, RopeShape shape) : mx::UnaryPrimitive(stream), shape_(shape) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        nn::evalTypedOnCpu(stream(), inputs, out, [shape = shape_](auto* x, const float* cos, const float* sin,
                                                                   auto* y) { rotate(x, cos, sin, y, shape); });
    }
    // Not reached through applyRotaryKernel, which puts the node on a CPU stream.
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("flux2_apply_rope has no GPU evaluation");
    }
    const char* name() const override { return "flux2_apply_rope"; }
    // Lets mlx merge equal nodes. The static_cast requires the other primitive to be of this class
    // as well.
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const Flux2ApplyRope&>(other);
        return shape_.seq == o.shape_.seq && shape_.heads == o.shape_.heads &&
               shape_.headDim == o.shape_.headDim && shape_.batch == o.shape_.batch &&
               shape_.rotaryBatchStride == o.shape_.rotaryBatchStride;
    }

private:
    RopeShape shape_;
};

bool fitsInt(std::int64_t v) {
    return v >= 0 && v <= std::numeric_limits<int>::max();
}

}  // namespace

// Returns nullopt for any input the kernel does not cover, so the caller can fall back to the
// array form; it does not throw for a bad shape itself.
std::optional<mx::array> applyRotaryKernel(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const mx::Dtype dtype = x.dtype();
    if (dtype != mx::float32 && dtype != mx::float16 && dtype != mx::bfloat16) return std::nullopt;
    if (x.ndim() != 4 || cos.dtype() != mx::float32 || sin.dtype() != mx::float32) return std::nullopt;
    if (cos.ndim() != sin.ndim() || cos.shape() != sin.shape()) return std::nullopt;
    const int batch = x.shape(0), seq = x.shape(1), heads = x.shape(2), headDim = x.shape(3);
    if (headDim % 2 != 0) return std::nullopt;
    int stride = 0;
    if (cos.ndim() == 2) {
        if (cos.shape() != mx::Shape{seq, headDim}) return std::nullopt;
    } else if (cos.ndim() == 3) {
        if (cos.shape() != mx::Shape{batch, seq, headDim}) return std::nullopt;
        stride = seq;
    } else {
        return std::nullopt;
    }
    // Every element offset is computed in 64 bits, but the batch × seq row index is an int.
    if (!fitsInt(static_cast<std::int64_t>(batch) * seq)) return std::nullopt;
    // Nothing to rotate, and row / shape.seq is never reached with seq = 0.
    if (x.size() == 0) return x;
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // The kernel indexes raw pointers as dense row-major memory, so transposed or sliced inputs
    // have to be made contiguous first; false rules out column-major layout.
    return mx::array(x.shape(), dtype,
                     std::make_shared<Flux2ApplyRope>(stream, RopeShape{seq, heads, headDim, batch, stride}),
                     {mx::contiguous(x, false, stream), mx::contiguous(cos, false, stream),
                      mx::contiguous(sin, false, stream)});
}

mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    if (auto y = applyRotaryKernel(x, cos, sin)) return *y;
    return applyRotaryEmbedding(x, cos, sin);
}

}  // namespace moravel::image
