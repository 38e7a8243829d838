/*
 * Runs a depthwise convolution on the CPU as a custom MLX primitive. depthwiseConv checks the
 * arguments, returns nullopt for cases outside this path, and otherwise builds a lazy array around
 * DepthwiseConvOp. On evaluation the primitive queues a task that shares the output rows out among
 * threads, which run the same row kernel in an AVX2 or a portable build. The kernel works on raw
 * float pointers, so it needs the row-major, channel-last inputs that depthwiseConv prepares.
 */
#include "sana/depthwise_conv.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>

#include "nn/row_threads.h"

namespace moravel::sana {
namespace {

struct DepthwiseShape {
    int batch, height, width, channels, size;
};

// Eight floats at any float's address; the AVX2 path compiles them to one register each, the
// portable one to pairs.
typedef float Lanes __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int kLanes = 8;
constexpr int kBlock = 4;  // vectors of channels per pass over the taps

// Output rows [begin, end) of the flattened batch × rows; `taps` is [k², C].
inline __attribute__((always_inline)) void rows(const float* x, const float* taps, const float* bias, float* out,
                                                const DepthwiseShape& s, std::int64_t begin, std::int64_t end) {
    const int C = s.channels, W = s.width, k = s.size, pad = k / 2;
    // With 70 channels, 64 go through the vector blocks and the remaining 6 through the scalar
    // loop.
    const int whole = C / (kLanes * kBlock) * (kLanes * kBlock);
    for (std::int64_t i = begin; i < end; ++i) {
        const int b = static_cast<int>(i / s.height), y = static_cast<int>(i % s.height);
        // Taps that would fall outside the picture are skipped, which equals zero padding and
        // keeps reads in bounds. For k = 3 and y = 0, dyFirst is 1; on the last row dyEnd is 2.
        const int dyFirst = std::max(0, pad - y), dyEnd = std::min(k, s.height + pad - y);
        float* o = out + static_cast<std::size_t>(i) * W * C;
        for (int col = 0; col < W; ++col, o += C) {
            const int dxFirst = std::max(0, pad - col), dxEnd = std::min(k, W + pad - col);
            auto at = [&](int dy, int dx) {
                return x + ((static_cast<std::size_t>(b) * s.height + y + dy - pad) * W + col + dx - pad) * C;
            };
            for (int c = 0; c < whole; c += kLanes * kBlock) {
                // The sums for 32 channels stay in local vectors over all taps and are stored once
                // at the end.
                Lanes acc[kBlock];
                for (int v = 0; v < kBlock; ++v) acc[v] = *reinterpret_cast<const Lanes*>(bias + c + v * kLanes);
                for (int dy = dyFirst; dy < dyEnd; ++dy)
                    for (int dx = dxFirst; dx < dxEnd; ++dx) {
                        const float* in = at(dy, dx) + c;
                        const float* w = taps + static_cast<std::size_t>(dy * k + dx) * C + c;
                        for (int v = 0; v < kBlock; ++v)
                            acc[v] += *reinterpret_cast<const Lanes*>(in + v * kLanes) *
                                      *reinterpret_cast<const Lanes*>(w + v * kLanes);
                    }
                for (int v = 0; v < kBlock; ++v) *reinterpret_cast<Lanes*>(o + c + v * kLanes) = acc[v];
            }
            for (int c = whole; c < C; ++c) {
                float acc = bias[c];
                for (int dy = dyFirst; dy < dyEnd; ++dy)
                    for (int dx = dxFirst; dx < dxEnd; ++dx)
                        acc += at(dy, dx)[c] * taps[static_cast<std::size_t>(dy * k + dx) * C + c];
                o[c] = acc;
            }
        }
    }
}

// The forced inlining compiles the shared body again under this function's target, so it gets AVX2
// and FMA instructions. It must only run where the processor has them, which eval_cpu checks.
__attribute__((target("avx2,fma"))) void rowsAvx2(const float* x, const float* taps, const float* bias, float* out,
                                                  const DepthwiseShape& s, std::int64_t begin, std::int64_t end) {
    rows(x, taps, bias, out, s, begin, end);
}

void rowsPortable(const float* x, const float* taps, const float* bias, float* out, const DepthwiseShape& s,
                  std::int64_t begin, std::int64_t end) {
    rows(x, taps, bias, out, s, begin, end);
}

class DepthwiseConvOp : public mx::UnaryPrimitive {
public:
    DepthwiseConvOp(mx::Stream stream, DepthwiseShape shape) : mx::UnaryPrimitive(stream), shape_(shape) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        // The task may run after eval_cpu has returned, so it captures weak array copies and the
        // shape by value, not `this`.
        encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
                          b = mx::array::unsafe_weak_copy(inputs[2]), y = mx::array::unsafe_weak_copy(out),
                          s = shape_]() mutable {
            const bool wide = nn::hasAvx2Fma();
            // Batch and height are flattened into one range of rows, so one picture or many split
            // the same way. A range writes only its own output rows.
            nn::splitRows(static_cast<std::int64_t>(s.batch) * s.height, nn::threadBudget(),
                          [&](int, std::int64_t begin, std::int64_t end) {
                              (wide ? rowsAvx2 : rowsPortable)(x.data<float>(), w.data<float>(), b.data<float>(),
                                                               y.data<float>(), s, begin, end);
                          });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("depthwise convolution has no GPU evaluation");
    }
    const char* name() const override { return "moravel_depthwise_conv"; }
    // Each field has to be compared, as MLX may merge two operations that are reported equal. A
    // new field in DepthwiseShape belongs here too.
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const DepthwiseConvOp&>(other).shape_;
        return shape_.batch == o.batch && shape_.height == o.height && shape_.width == o.width &&
               shape_.channels == o.channels && shape_.size == o.size;
    }

private:
    DepthwiseShape shape_;
};

}  // namespace

std::optional<mx::array> depthwiseConv(const mx::array& x, const mx::array& weight,
                                       const std::optional<mx::array>& bias) {
    // The primitive has no GPU evaluation, so another default device is left to the caller.
    if (mx::default_device().type != mx::Device::cpu) return std::nullopt;
    if (x.dtype() != mx::float32 || weight.dtype() != mx::float32 || x.ndim() != 4 || weight.ndim() != 4)
        return std::nullopt;
    const int channels = x.shape(3), size = weight.shape(1);
    // The output takes the input's shape, which padding of k / 2 gives for odd sizes only: k = 3
    // keeps h, while k = 4 would give h + 1.
    if (size % 2 == 0 || weight.shape(2) != size || weight.shape(0) != channels || weight.shape(3) != 1 ||
        x.size() == 0)
        return std::nullopt;
    if (bias && (bias->dtype() != mx::float32 || bias->size() != static_cast<std::size_t>(channels)))
        return std::nullopt;
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // [C, k, k, 1] → [k², C]: each tap's weights side by side over the channels, as the rows read them.
    const mx::array taps =
        mx::contiguous(mx::transpose(mx::reshape(weight, {channels, size * size}, stream), stream), false, stream);
    // Zeros stand in for a missing bias, so the kernel needs no branch for it.
    const mx::array b = bias ? mx::reshape(*bias, {channels}, stream) : mx::zeros({channels}, mx::float32, stream);
    // Row-major copies are made if needed, as the kernel computes addresses from the shape alone.
    return mx::array(x.shape(), mx::float32,
                     std::make_shared<DepthwiseConvOp>(stream, DepthwiseShape{x.shape(0), x.shape(1), x.shape(2),
                                                                                channels, size}),
                     {mx::contiguous(x, false, stream), taps, mx::contiguous(b, false, stream)});
}

}  // namespace moravel::sana
