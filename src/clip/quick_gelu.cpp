/*
 * Computes x · sigmoid(1.702 · x) as an MLX operation with its own CPU kernel. quickGelu builds a
 * lazy array around the QuickGelu primitive, whose evaluation splits the values into pieces over
 * threads and runs the vector or the scalar loop on each. Inputs the kernel does not cover go
 * through ordinary MLX operations instead.
 */
#include "clip/quick_gelu.h"

#include <immintrin.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cmath>
#include <stdexcept>

#include "nn/row_threads.h"
#include "nn/vector_exp.h"

namespace moravel::clip {
namespace {

namespace mx = mlx::core;
using nn::exp8;

constexpr float kSlope = 1.702f;
// Values per piece of work; fewer values than one piece run on the calling thread.
constexpr std::int64_t kPiece = 1 << 15;

// For x = 1 this gives 1 / (1 + 0.182), about 0.846. For a strongly negative x the exponential may
// overflow to infinity, and the quotient still goes to zero as it should.
void plain(const float* x, float* y, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) y[i] = x[i] / (1.0f + std::exp(-kSlope * x[i]));
}

// Compiled for AVX2 and FMA whatever the build's flags, so it may run only after hasAvx2Fma has
// said yes. Of 20 values, 16 go through the loop and the last 4 through plain.
__attribute__((target("avx2,fma"))) void wide(const float* x, float* y, std::int64_t count) {
    const __m256 one = _mm256_set1_ps(1.0f), slope = _mm256_set1_ps(-kSlope);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, exp8(_mm256_mul_ps(v, slope)))));
    }
    plain(x + i, y + i, count - i);
}

class QuickGelu : public mx::UnaryPrimitive {
public:
    explicit QuickGelu(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(inputs[0]);
        encoder.set_output_array(out);
        // The work may run after eval_cpu has returned, so it captures array handles of its own,
        // not references to the parameters.
        encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]),
                          y = mx::array::unsafe_weak_copy(out)]() mutable {
            const bool vector = nn::hasAvx2Fma();
            const float* in = x.data<float>();
            float* result = y.data<float>();
            const auto count = static_cast<std::int64_t>(y.size());
            // Rounds up: 70000 values make 3 pieces, the last holding 4464, which is why the end
            // is limited to count below.
            const std::int64_t pieces = (count + kPiece - 1) / kPiece;
            nn::splitRows(pieces, pieces > 1 ? nn::threadBudget() : 1,
                          [&](int, std::int64_t begin, std::int64_t end) {
                              const std::int64_t first = begin * kPiece, last = std::min(count, end * kPiece);
                              (vector ? wide : plain)(in + first, result + first, last - first);
                          });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("quick GELU has no GPU evaluation");
    }
    const char* name() const override { return "moravel_quick_gelu"; }
    // The primitive has no parameters, so two of them on the same input give the same result and
    // MLX may merge them.
    bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

mx::array quickGelu(const mx::array& x) {
    if (x.dtype() != mx::float32 || x.size() == 0 || mx::default_device().type != mx::Device::cpu)
        return mx::multiply(x, mx::sigmoid(mx::multiply(x, mx::array(kSlope, x.dtype()))));
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // The kernel walks the buffer linearly, so a transposed or strided view is first made
    // row-contiguous.
    return mx::array(x.shape(), mx::float32, std::make_shared<QuickGelu>(stream),
                     {mx::contiguous(x, false, stream)});
}

}  // namespace moravel::clip
