// Softmax over the last axis, and SiLU-gated halves, of float32 arrays as custom mlx operations
// with a CPU evaluation on several threads, where mlx's CPU softmax and sigmoid run on one; with
// AVX-512 the exponentials are computed sixteen at a time, with AVX2 and FMA eight at a time.
#include "nn/activation_kernels.h"

#include <immintrin.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "nn/row_threads.h"
#include "nn/vector_exp.h"

namespace moravel::nn {
namespace {

// Fewer values than this run on one thread; starting threads costs more.
constexpr std::size_t kParallelValues = 1 << 16;

// Subtracts the row's maximum before the exponential, so the largest exponent is 0 and nothing
// overflows: {1000, 1001} becomes {-1, 0}, then {0.368, 1}, and divided by the sum 1.368 gives
// {0.269, 0.731}. x and y may be the same memory, since the maximum is complete before the first
// store and each block is loaded before it is overwritten.
__attribute__((target("avx512f"))) void softmaxRowWide(const float* x, float* y, int n) {
    const int whole = n - n % 16;
    // For n = 20, whole is 16 and the mask is (1 << 4) - 1 = 0xf. A multiple of 16 gives mask 0,
    // and the tail steps are skipped.
    const __mmask16 tail = static_cast<__mmask16>((1u << (n % 16)) - 1);
    const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 m = lowest;
    for (int i = 0; i < whole; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
    // Lanes past the row are filled with minus infinity, which cannot win the maximum, and the
    // masked load does not touch their memory.
    if (tail) m = _mm512_max_ps(m, _mm512_mask_loadu_ps(lowest, tail, x + whole));
    const float top = _mm512_reduce_max_ps(m);
    if (top == -std::numeric_limits<float>::infinity()) {  // nothing to attend to: mlx gives NaN too
        std::fill(y, y + n, std::numeric_limits<float>::quiet_NaN());
        return;
    }
    const __m512 shift = _mm512_set1_ps(top);
    __m512 sum = _mm512_setzero_ps();
    for (int i = 0; i < whole; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), shift));
        _mm512_storeu_ps(y + i, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (tail) {
        // The lanes past the row hold minus infinity here; the mask keeps them out of both the
        // store and the sum.
        const __m512 e = exp16(_mm512_sub_ps(_mm512_mask_loadu_ps(lowest, tail, x + whole), shift));
        _mm512_mask_storeu_ps(y + whole, tail, e);
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(tail, e));
    }
    // The largest value contributes exp(0), about 1, so the sum is not near zero. One division
    // serves the whole row.
    const __m512 scale = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int i = 0; i < whole; i += 16) _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(y + i), scale));
    if (tail)
        _mm512_mask_storeu_ps(y + whole, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, y + whole), scale));
}

// Folds eight lanes to four, two and one: {1, ..., 8} gives {6, 8, 10, 12}, then 16 and 20 in the
// low two lanes, then 36.
__attribute__((target("avx2,fma"))) float horizontalSum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// The same fold as horizontalSum8 with max in place of add.
__attribute__((target("avx2,fma"))) float horizontalMax8(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
}

// Lanes [0, k) of eight set, for the tail of a row.
__attribute__((target("avx2,fma"))) __m256i firstLanes(int k) {
    // Any k works: above 8 all lanes are set, at 0 none. swigluRowAvx2 relies on this when it
    // passes the whole remaining length.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The steps of softmaxRowWide with eight lanes, and as usable in place. The difference lies in the
// tail: maskload puts 0 in the lanes past the row, where the wide version can choose the filler.
__attribute__((target("avx2,fma"))) void softmaxRowAvx2(const float* x, float* y, int n) {
    const int whole = n - n % 8;
    const __m256i tail = firstLanes(n % 8);
    const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 m = lowest;
    for (int i = 0; i < whole; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
    // The blend turns those zeros into minus infinity. Without it the row {-3, -2} would get 0 as
    // its maximum.
    if (n % 8)
        m = _mm256_max_ps(
            m, _mm256_blendv_ps(lowest, _mm256_maskload_ps(x + whole, tail), _mm256_castsi256_ps(tail)));
    const float top = horizontalMax8(m);
    if (top == -std::numeric_limits<float>::infinity()) {  // nothing to attend to: mlx gives NaN too
        std::fill(y, y + n, std::numeric_limits<float>::quiet_NaN());
        return;
    }
    const __m256 shift = _mm256_set1_ps(top);
    __m256 sum = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
        _mm256_storeu_ps(y + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (n % 8) {
        // Here the missing lanes hold 0 - top, so with a maximum of -2 each would add exp(2),
        // about 7.39, to the sum; the AND clears them.
        const __m256 e = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_maskload_ps(x + whole, tail), shift)),
                                       _mm256_castsi256_ps(tail));
        _mm256_maskstore_ps(y + whole, tail, e);
        sum = _mm256_add_ps(sum, e);
    }
    const __m256 scale = _mm256_set1_ps(1.0f / horizontalSum8(sum));
    for (int i = 0; i < whole; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), scale));
    if (n % 8)
        _mm256_maskstore_ps(y + whole, tail, _mm256_mul_ps(_mm256_maskload_ps(y + whole, tail), scale));
}

// Needs n > 0, because max_element of an empty range has nothing to dereference; onCpu keeps empty
// arrays away.
void softmaxRowPlain(const float* x, float* y, int n) {
    const float top = *std::max_element(x, x + n);
    if (top == -std::numeric_limits<float>::infinity()) {
        std::fill(y, y + n, std::numeric_limits<float>::quiet_NaN());
        return;
    }
    double sum = 0;
    // Each exponential is first stored as a float, and that rounded value is added. The double sum
    // keeps rounding errors from piling up over long rows.
    for (int i = 0; i < n; ++i) sum += y[i] = std::exp(x[i] - top);
    const float scale = static_cast<float>(1.0 / sum);
    for (int i = 0; i < n; ++i) y[i] *= scale;
}

// The first n values of the row are the gates a, the next n the values b, and each result is a /
// (1 + exp(-a)) · b. With a = 2 and b = 3 that is 2 / 1.1353 · 3, about 5.285.
__attribute__((target("avx512f"))) void swigluRowWide(const float* x, float* y, int n) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int i = 0; i < n; i += 16) {
        // The mask also covers the last partial block, so there is no separate tail: n = 20 gives
        // 0xffff, then 0xf. The full case is split off because shifting a 32-bit value by 32 or
        // more is undefined.
        const __mmask16 m = n - i >= 16 ? 0xffff : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 a = _mm512_maskz_loadu_ps(m, x + i), b = _mm512_maskz_loadu_ps(m, x + n + i);
        const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), a));
        _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(_mm512_div_ps(a, _mm512_add_ps(one, e)), b));
    }
}

// As swigluRowWide, eight at a time; firstLanes accepts the unclamped n - i.
__attribute__((target("avx2,fma"))) void swigluRowAvx2(const float* x, float* y, int n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (int i = 0; i < n; i += 8) {
        const __m256i m = firstLanes(n - i);
        const __m256 a = _mm256_maskload_ps(x + i, m), b = _mm256_maskload_ps(x + n + i, m);
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), a));
        _mm256_maskstore_ps(y + i, m, _mm256_mul_ps(_mm256_div_ps(a, _mm256_add_ps(one, e)), b));
    }
}

void swigluRowPlain(const float* x, float* y, int n) {
    for (int i = 0; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i])) * x[n + i];
}

// Runs row(r) for r in [0, rows) on the thread budget when there is enough work.
template <class F>
void overRows(std::int64_t rows, std::size_t values, F&& row) {
    // `values` is a measure of work, not always a count: callers multiply it when a value is
    // costly. A row is handled whole by one thread, so rows must not depend on each other.
    splitRows(rows, values < kParallelValues ? 1 : threadBudget(),
              [&](int, std::int64_t begin, std::int64_t end) {
                  for (std::int64_t r = begin; r < end; ++r) row(r);
              });
}

enum class RowKind { softmax, swiglu };

// Softmax of each row of n values, or SiLU-gated halves of each row of 2n values into n.
void rows(RowKind kind, const float* x, float* y, std::int64_t count, int n) {
    if (kind == RowKind::softmax) {
        // Chosen once per call, widest first. The target attributes let the compiler emit
        // instructions that an older processor would reject, so a kernel may run only after its
        // check.
        const auto row = hasAvx512() ? softmaxRowWide : hasAvx2Fma() ? softmaxRowAvx2 : softmaxRowPlain;
        overRows(count, static_cast<std::size_t>(count) * n,
                 [&](std::int64_t r) { row(x + r * n, y + r * n, n); });
    } else {  // an exponential and a division a value: worth threads sooner
        const auto row = hasAvx512() ? swigluRowWide : hasAvx2Fma() ? swigluRowAvx2 : swigluRowPlain;
        // The factor 8 brings in threads from 8192 outputs on (8192 · 8 = 65536), where softmax
        // waits for 65536. The input advances by 2n a row, the output by n.
        overRows(count, static_cast<std::size_t>(count) * n * 8,
                 [&](std::int64_t r) { row(x + r * 2 * n, y + r * n, n); });
    }
}

// A node in mlx's lazy graph: building it computes nothing, and eval_cpu later queues the kernels
// on the stream. The kernels index raw memory, so the input must be row-contiguous, which
// softmaxLastAxis and swigluLastAxis arrange with mx::contiguous.
class RowOp : public mx::UnaryPrimitive {
public:
    RowOp(mx::Stream stream, RowKind kind) : mx::UnaryPrimitive(stream), kind_(kind) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        // Softmax works row by row in place: a score matrix used by nothing else lends its buffer,
        // which saves writing as many fresh pages as it holds.
        if (kind_ == RowKind::softmax && inputs[0].is_donatable() && inputs[0].flags().row_contiguous)
            out.copy_shared_buffer(inputs[0]);
        else
            out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(inputs[0]);
        encoder.set_output_array(out);
        // The task runs later on the stream's thread. Weak copies take no reference to the
        // buffers; mlx keeps inputs and outputs alive until the task is done. The kind is captured
        // by value, so the task does not need this object.
        encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]), y = mx::array::unsafe_weak_copy(out),
                          kind = kind_]() mutable {
            // Taken from the output because a swiglu input is twice as wide: {4, 10} in and {4, 5}
            // out gives n = 5 and 20 / 5 = 4 rows.
            const int n = y.shape(-1);
            rows(kind, x.data<float>(), y.data<float>(), static_cast<std::int64_t>(y.size() / n), n);
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("row operation has no GPU evaluation");
    }
    const char* name() const override {
        return kind_ == RowKind::softmax ? "moravel_softmax" : "moravel_swiglu";
    }
    // mlx asks this when merging equal nodes, after comparing the primitives' types, which the
    // cast depends on. The kind has to count, since one class serves two operations.
    bool is_equivalent(const mx::Primitive& other) const override {
        return static_cast<const RowOp&>(other).kind_ == kind_;
    }

private:
    RowKind kind_;
};

// A scalar has no last axis, and an empty array could make the row length 0, by which eval_cpu
// divides. The device tested is the current default, not where x was made.
bool onCpu(const mx::array& x) {
    return x.ndim() > 0 && x.size() > 0 && mx::default_device().type == mx::Device::cpu;
}

bool onCpuInFloat32(const mx::array& x) {
    return x.dtype() == mx::float32 && onCpu(x);
}

// float32, float16 or bfloat16 on the CPU: what the kernels that compute in float32 take.
bool onCpuInFloating(const mx::array& x) {
    return (x.dtype() == mx::float32 || x.dtype() == mx::float16 || x.dtype() == mx::bfloat16) && onCpu(x);
}

float siluOf(float v) {
    // A very negative v is harmless: at -200 the exponential overflows to infinity and the
    // quotient is a zero, not NaN. At 1 the result is 1 / 1.3679, about 0.731.
    return v / (1.0f + std::exp(-v));
}

// f(T{}) for the element type T of an array of one of the types that onCpuInFloating takes.
template <typename F>
void inFloatingType(mx::Dtype type, F&& f) {
    // The argument carries only its type, which callers recover with decltype to get one loop per
    // element type. Other types end in the float branch, so the dtype must have been checked
    // before.
    if (type == mx::float16)
        f(mx::float16_t{});
    else if (type == mx::bfloat16)
        f(mx::bfloat16_t{});
    else
        f(float{});
}

// x · sigmoid(x) in float32 over values of type T, rounded once to T.
template <typename T>
void siluValues(const mx::array& x, mx::array& y) {
    const T* in = x.data<T>();
    T* o = y.data<T>();
    // An exponential and a division a value: worth threads sooner, as for the gated halves.
    splitRows(static_cast<std::int64_t>(y.size()), y.size() * 8 < kParallelValues ? 1 : threadBudget(),
              [&](int, std::int64_t begin, std::int64_t end) {
                  for (std::int64_t i = begin; i < end; ++i) {
                      o[i] = static_cast<T>(siluOf(static_cast<float>(in[i])));
                  }
              });
}

// Works value by value, so shape plays no part beyond the total size. Input and output have the
// same element type, and the inner loop widens each value to float32 and rounds it back.
class SiluOp : public mx::UnaryPrimitive {
public:
    explicit SiluOp(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(inputs[0]);
        encoder.set_output_array(out);
        encoder.dispatch(
            [x = mx::array::unsafe_weak_copy(inputs[0]), y = mx::array::unsafe_weak_copy(out)]() mutable {
                inFloatingType(y.dtype(), [&](auto type) { siluValues<decltype(type)>(x, y); });
            });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("silu has no GPU evaluation");
    }
    const char* name() const override { return "moravel_silu"; }
    // There is no state to compare: two of these on the same input give the same result.
    bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// x / max(‖x‖, 1e-12) · gain over rows of the gain's width in float32 over values of type T, rounded
// to T, then x · sigmoid(x) of that when `silu`, rounded once more.
template <typename T>
void scaledNormRows(const mx::array& x, const mx::array& g, mx::array& y, bool silu) {
    const T* in = x.data<T>();
    const float* gain = g.data<float>();
    T* o = y.data<T>();
    // The gain holds one factor per column, and all leading axes count as rows: x of {2, 3, 4}
    // with four gains gives 24 / 4 = 6 rows.
    const auto width = static_cast<std::int64_t>(g.size());
    const std::int64_t rows = static_cast<std::int64_t>(y.size()) / width;
    overRows(rows, y.size() * (silu ? 8 : 1), [&](std::int64_t r) {
        const T* a = in + r * width;
        T* b = o + r * width;
        // Summed in double because a float32 square can overflow: 1e20 squared is 1e40, beyond
        // float's range.
        double squares = 0;
        for (std::int64_t c = 0; c < width; ++c) {
            const auto v = static_cast<double>(static_cast<float>(a[c]));
            squares += v * v;
        }
        // The bound sits under the root, where 1e-24 stands for a norm of 1e-12. The row {3, 4}
        // has squares 25 and inverse 0.2, giving {0.6, 0.8} before the gain; a row of zeros stays
        // zero instead of becoming NaN.
        const auto inverse = static_cast<float>(1.0 / std::sqrt(std::max(squares, 1e-24)));
        for (std::int64_t c = 0; c < width; ++c) {
            // Rounded to T before the activation, as scaledNorm's fallback does, so both paths
            // round at the same two points.
            const T v = static_cast<T>(static_cast<float>(a[c]) * inverse * gain[c]);
            b[c] = silu ? static_cast<T>(siluOf(static_cast<float>(v))) : v;
        }
    });
}

// UnaryPrimitive in mlx means one output, not one input: this takes x and the gain. The gain must
// arrive as contiguous float32, whatever the type of x, because the kernel reads it through a
// float pointer.
class ScaledNormOp : public mx::UnaryPrimitive {
public:
    ScaledNormOp(mx::Stream stream, bool silu) : mx::UnaryPrimitive(stream), silu_(silu) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]),
                          g = mx::array::unsafe_weak_copy(inputs[1]), y = mx::array::unsafe_weak_copy(out),
                          silu = silu_]() mutable {
            inFloatingType(y.dtype(), [&](auto type) { scaledNormRows<decltype(type)>(x, g, y, silu); });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("scaled norm has no GPU evaluation");
    }
    const char* name() const override { return "moravel_scaled_norm"; }
    // Without the flag, a plain and an activated norm of the same inputs could be merged into one.
    bool is_equivalent(const mx::Primitive& other) const override {
        return silu_ == static_cast<const ScaledNormOp&>(other).silu_;
    }

private:
    bool silu_;
};

}  // namespace

mx::array softmaxLastAxis(const mx::array& x) {
    // Other types, other devices, scalars and empty arrays go to mlx's own softmax; `true` asks it
    // to compute narrow types in higher precision.
    if (!onCpuInFloat32(x)) return mx::softmax(x, -1, true);
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // mx::contiguous with false insists on row-major order: a transposed view is copied, while an
    // array already laid out that way needs no copy.
    return mx::array(x.shape(), mx::float32, std::make_shared<RowOp>(stream, RowKind::softmax),
                     {mx::contiguous(x, false, stream)});
}

mx::array swigluLastAxis(const mx::array& x) {
    // Checked before the path is chosen, so both paths refuse an odd length alike. The ndim test
    // comes first because a scalar has no shape(-1).
    if (x.ndim() == 0 || x.shape(-1) % 2 != 0)
        throw std::invalid_argument("swigluLastAxis: the last axis must have an even length");
    if (!onCpuInFloat32(x)) {
        const auto halves = mx::split(x, 2, -1);
        return mx::multiply(mx::multiply(halves[0], mx::sigmoid(halves[0])), halves[1]);
    }
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    mx::Shape shape = x.shape();
    // An input of {2, 10} gives an output of {2, 5}.
    shape.back() /= 2;
    return mx::array(shape, mx::float32, std::make_shared<RowOp>(stream, RowKind::swiglu),
                     {mx::contiguous(x, false, stream)});
}

mx::array silu(const mx::array& x) {
    // Half-precision types stay on the threaded path here, unlike in softmaxLastAxis, because the
    // kernel converts each value itself.
    if (!onCpuInFloating(x)) return mx::multiply(x, mx::sigmoid(x));
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    return mx::array(x.shape(), x.dtype(), std::make_shared<SiluOp>(stream),
                     {mx::contiguous(x, false, stream)});
}

mx::array scaledNorm(const mx::array& x, const mx::array& gain, bool silu) {
    // onCpuInFloating must come first: it guarantees the last axis that shape(-1) reads. A gain of
    // another shape, such as a scalar, takes the fallback, where mlx broadcasts it.
    const bool threaded =
        onCpuInFloating(x) && gain.ndim() == 1 && gain.size() == static_cast<std::size_t>(x.shape(-1));
    if (!threaded) {
        // The same formula in mlx operations, with the squares summed in float32 rather than
        // double. The cast back to x's type precedes the activation, to match the kernel's
        // rounding.
        const mx::array f = mx::astype(x, mx::float32);
        const mx::array squares = mx::sum(mx::square(f), -1, true);
        const mx::array y = mx::multiply(mx::multiply(f, mx::rsqrt(mx::maximum(squares, mx::array(1e-24f)))),
                                         mx::astype(gain, mx::float32));
        const mx::array n = mx::astype(y, x.dtype());
        return silu ? mx::multiply(n, mx::sigmoid(n)) : n;
    }
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // The gain is converted on the CPU stream as well, before it is made contiguous, so the kernel
    // can index it directly.
    return mx::array(x.shape(), x.dtype(), std::make_shared<ScaledNormOp>(stream, silu),
                     {mx::contiguous(x, false, stream),
                      mx::contiguous(mx::astype(gain, mx::float32, stream), false, stream)});
}

}  // namespace moravel::nn
