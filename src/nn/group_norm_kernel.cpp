// Group normalisation, optionally followed by SiLU, as one custom mlx operation with a CPU
// evaluation: two passes over the values on several threads, where the array form makes about
// nine single-threaded passes and mlx's CPU sigmoid costs tens of nanoseconds a value.
#include <mlx/primitives.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "nn/normalization.h"
#include "nn/row_threads.h"
#include "nn/typed_cpu_eval.h"
#include "nn/vector_exp.h"

namespace moravel::nn {
namespace {

// Fewer values than this are normalised on one thread; the start-up of threads costs more.
constexpr std::size_t kGroupNormParallelValues = 1 << 18;

// What normalize needs to know about the input besides its values; eps is added to the variance,
// not to the deviation.
struct GroupShape {
    int batch;
    // Product of the axes between the first and the last: [2, 64, 64, 128] has 4096, a 2-D input
    // has 1.
    std::int64_t positions;
    int channels;
    int groups;
    float eps;
    bool silu;
};


// One position's float32 channels, sixteen at a time (channels a multiple of 16).
__attribute__((target("avx512f"))) void normalizeRowWide(const float* row, const float* scale,
                                                         const float* shift, float* out, int channels,
                                                         bool silu) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int c = 0; c < channels; c += 16) {
        __m512 v =
            _mm512_fmadd_ps(_mm512_loadu_ps(row + c), _mm512_loadu_ps(scale + c), _mm512_loadu_ps(shift + c));
        // SiLU as v / (1 + exp(-v)), which equals v·sigmoid(v) and needs one exponential.
        if (silu) v = _mm512_div_ps(v, _mm512_add_ps(one, exp16(_mm512_sub_ps(_mm512_setzero_ps(), v))));
        _mm512_storeu_ps(out + c, v);
    }
}

// The eight-lane form of normalizeRowWide. The loop has no tail, so channels must be a multiple of
// 8, or it would read and write past the row.
__attribute__((target("avx2,fma"))) void normalizeRowAvx2(const float* row, const float* scale,
                                                           const float* shift, float* out, int channels,
                                                           bool silu) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (int c = 0; c < channels; c += 8) {
        __m256 v =
            _mm256_fmadd_ps(_mm256_loadu_ps(row + c), _mm256_loadu_ps(scale + c), _mm256_loadu_ps(shift + c));
        if (silu) v = _mm256_div_ps(v, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v))));
        _mm256_storeu_ps(out + c, v);
    }
}

// Normalises each batch entry on its own. A first pass sums values and squares per group; these
// become one scale and one shift per channel, so the second pass is a single multiply-add per
// value, plus SiLU if asked. x must be row-major with channels last, weight and bias must hold one
// float per channel, and groups must divide channels.
template <class T>
void normalize(const T* x, const float* weight, const float* bias, T* out, const GroupShape& s) {
    const int perGroup = s.channels / s.groups;
    // Widened before multiplying, so that large inputs do not overflow int.
    const std::size_t picture = static_cast<std::size_t>(s.positions) * s.channels;
    for (int b = 0; b < s.batch; ++b) {
        const T* xb = x + b * picture;
        T* ob = out + b * picture;
        // Sums per thread and group, in double: a picture holds millions of values.
        const int parts = picture < kGroupNormParallelValues ? 1 : threadBudget();
        // Thread t keeps group g's sum at (t * groups + g) * 2 and its squares one further: with
        // 32 groups, t = 1 and g = 3 use 70 and 71. Threads write separate stretches, so no lock
        // is needed.
        std::vector<double> sums(static_cast<std::size_t>(parts) * s.groups * 2, 0.0);
        splitRows(s.positions, parts, [&](int t, std::int64_t begin, std::int64_t end) {
            double* sum = &sums[t * s.groups * 2];
            for (std::int64_t p = begin; p < end; ++p) {
                const T* row = xb + p * s.channels;
                for (int g = 0; g < s.groups; ++g) {
                    // The float sums cover one position's share of a group, then go into the
                    // doubles, so their rounding error cannot build up over the picture.
                    float a = 0, a2 = 0;
                    for (int c = g * perGroup; c < (g + 1) * perGroup; ++c) {
                        const float v = static_cast<float>(row[c]);
                        a += v;
                        a2 += v * v;
                    }
                    sum[2 * g] += a;
                    sum[2 * g + 1] += a2;
                }
            }
        });
        // Divides by the full count, not count - 1, giving the population variance.
        const double count = static_cast<double>(s.positions) * perGroup;
        std::vector<float> scale(s.channels), shift(s.channels);
        for (int g = 0; g < s.groups; ++g) {
            double a = 0, a2 = 0;
            for (int t = 0; t < parts; ++t)
                a += sums[(t * s.groups + g) * 2], a2 += sums[(t * s.groups + g) * 2 + 1];
            const double mean = a / count;
            // Variance as mean of squares minus squared mean: values 1 and 3 give 10/2 - 2² = 1.
            // Rounding can push a nearly constant group slightly below zero, hence the clamp; a
            // positive eps then keeps the reciprocal finite.
            const double rstd = 1.0 / std::sqrt(std::max(a2 / count - mean * mean, 0.0) + s.eps);
            for (int c = g * perGroup; c < (g + 1) * perGroup; ++c) {
                scale[c] = static_cast<float>(rstd * weight[c]);
                // (v - mean)·rstd·weight + bias, multiplied out. With mean 2, rstd 1, weight 1 and
                // bias 0 the scale is 1 and the shift -2, so 3 becomes 1.
                shift[c] = static_cast<float>(bias[c] - mean * rstd * weight[c]);
            }
        }
        splitRows(s.positions, parts, [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p) {
                const T* row = xb + p * s.channels;
                T* o = ob + p * s.channels;
                // The vector rows take float pointers, so this branch must not be compiled for the
                // half-precision types.
                if constexpr (std::is_same_v<T, float>) {
                    // Widest first: 24 channels skip the sixteen-lane row and use the eight-lane
                    // one where the CPU has it, while 20 fall to the scalar loop.
                    if (hasAvx512() && s.channels % 16 == 0) {
                        normalizeRowWide(row, scale.data(), shift.data(), o, s.channels, s.silu);
                        continue;
                    }
                    if (hasAvx2Fma() && s.channels % 8 == 0) {
                        normalizeRowAvx2(row, scale.data(), shift.data(), o, s.channels, s.silu);
                        continue;
                    }
                }
                for (int c = 0; c < s.channels; ++c) {
                    // Half-precision values are computed in float and rounded once, on the store.
                    float v = static_cast<float>(row[c]) * scale[c] + shift[c];
                    if (s.silu) v = v / (1.0f + std::exp(-v));
                    o[c] = static_cast<T>(v);
                }
            }
        });
    }
}

// A lazy graph node: creating it computes nothing, and normalize runs when mlx evaluates the
// output.
class GroupNormOp : public mx::UnaryPrimitive {
public:
    GroupNormOp(mx::Stream stream, GroupShape shape) : mx::UnaryPrimitive(stream), shape_(shape) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        evalTypedOnCpu(stream(), inputs, out, [shape = shape_](auto* x, const float* weight, const float* bias,
                                                               auto* y) { normalize(x, weight, bias, y, shape); });
    }
    // groupNormKernel gives the node a CPU stream, so this is not expected to run.
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("group_norm has no GPU evaluation");
    }
    const char* name() const override { return "moravel_group_norm"; }
    // Equivalent nodes may be merged by mlx, so each field that changes the result has to be
    // compared.
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const GroupNormOp&>(other).shape_;
        return shape_.batch == o.batch && shape_.positions == o.positions && shape_.channels == o.channels &&
               shape_.groups == o.groups && shape_.eps == o.eps && shape_.silu == o.silu;
    }

private:
    GroupShape shape_;
};

}  // namespace

// Returns nothing for inputs the operation does not take, leaving the caller to compute them
// another way.
std::optional<mx::array> groupNormKernel(const mx::array& x, const std::optional<mx::array>& weight,
                                         const std::optional<mx::array>& bias, int groups, float eps,
                                         bool silu) {
    const mx::Dtype dtype = x.dtype();
    if (dtype != mx::float32 && dtype != mx::float16 && dtype != mx::bfloat16) return std::nullopt;
    // The empty case must leave here, before the divisions by batch and channels below.
    if (x.ndim() < 2 || x.size() == 0 || mx::default_device().type != mx::Device::cpu) return std::nullopt;
    const int channels = x.shape(-1);
    const GroupShape shape{
        x.shape(0), static_cast<std::int64_t>(x.size() / x.shape(0) / channels), channels, groups, eps, silu};
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // Ones, and zeros for the bias, make the missing case plain normalisation without a second
    // code path.
    const mx::array w =
        weight ? mx::astype(*weight, mx::float32, stream) : mx::ones({channels}, mx::float32, stream);
    const mx::array b =
        bias ? mx::astype(*bias, mx::float32, stream) : mx::zeros({channels}, mx::float32, stream);
    // normalize walks raw pointers by position and channel, so strided or transposed views are
    // made row-major first; false rules out column-major layouts too.
    return mx::array(x.shape(), dtype, std::make_shared<GroupNormOp>(stream, shape),
                     {mx::contiguous(x, false, stream), mx::contiguous(w, false, stream),
                      mx::contiguous(b, false, stream)});
}

}  // namespace moravel::nn
