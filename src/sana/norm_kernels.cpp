/*
 * Normalises each row of the last axis by its root mean square, then applies weight, bias,
 * residual and ReLU in that order. affineRmsNorm chooses the route: float32 arrays of fitting
 * shape, with the CPU as default device, become one lazy NormOp; other input is composed from mlx
 * operations. When mlx evaluates the node, eval_cpu queues a task that shares the rows out over
 * threads. The task indexes raw pointers without checks, so affineRmsNorm must verify shapes and
 * make the inputs contiguous first.
 */
#include "sana/norm_kernels.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/fast.h>
#include <mlx/primitives.h>

#include <cmath>

#include "nn/row_threads.h"

namespace moravel::sana {
namespace {

// Below this many values a pass stays on one thread: starting threads costs more.
constexpr std::size_t kParallelValues = 1 << 16;

// Counts values, not rows: 64 × 64 cells of 16 channels are exactly 65536 values and get the
// thread budget, one value fewer stays on one thread.
int threadsFor(std::size_t values) {
    return values < kParallelValues ? 1 : nn::threadBudget();
}

// Scalars and empty arrays are turned away because the kernel divides the size by the last
// dimension, which must exist and not be zero.
bool onCpuInFloat32(const mx::array& x) {
    return x.dtype() == mx::float32 && x.ndim() > 0 && x.size() > 0 &&
           mx::default_device().type == mx::Device::cpu;
}

// Inputs y, weight, bias, then the residual when there is one.
class NormOp : public mx::UnaryPrimitive {
public:
    NormOp(mx::Stream stream, float eps, bool residual, bool relu)
        : mx::UnaryPrimitive(stream), eps_(eps), residual_(residual), relu_(relu) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        std::vector<mx::array> views;
        // Weak copies point at the same buffers without owning them. The task captures them by
        // value because it can run after eval_cpu has returned.
        for (const auto& in : inputs) views.push_back(mx::array::unsafe_weak_copy(in));
        encoder.dispatch([views = std::move(views), y = mx::array::unsafe_weak_copy(out), eps = eps_,
                          residual = residual_, relu = relu_]() mutable {
            const int n = y.shape(-1);
            const float* in = views[0].data<float>();
            const float* w = views[1].data<float>();
            const float* b = views[2].data<float>();
            const float* r = residual ? views[3].data<float>() : nullptr;
            float* o = y.data<float>();
            // A y of [1, 32, 32, 64] is split as 1024 rows of 64 values. Rows do not depend on
            // each other, so the ranges can run in any order.
            nn::splitRows(static_cast<std::int64_t>(y.size() / n), threadsFor(y.size()),
                          [&](int, std::int64_t begin, std::int64_t end) {
                              for (std::int64_t row = begin; row < end; ++row) {
                                  const float* v = in + row * n;
                                  float squares = 0.0f;
                                  for (int i = 0; i < n; ++i) squares += v[i] * v[i];
                                  // For the row 3, 4 the mean square is 12.5 and the scale about
                                  // 0.283, giving 0.849 and 1.131 before the weight. A positive
                                  // eps keeps an all-zero row from dividing by zero.
                                  const float scale = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
                                  float* dst = o + row * n;
                                  const float* add = r ? r + row * n : nullptr;
                                  for (int i = 0; i < n; ++i) {
                                      float value = v[i] * scale * w[i] + b[i];
                                      // The residual joins before the clamp: 0.5 with a residual
                                      // of -2 ends as 0 under relu, not as -1.5.
                                      if (add) value += add[i];
                                      dst[i] = relu ? std::max(value, 0.0f) : value;
                                  }
                              }
                          });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("rms norm has no GPU evaluation");
    }
    const char* name() const override { return "moravel_affine_rms_norm"; }
    // The cast is unchecked, so the other primitive must already be known to be a NormOp.
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const NormOp&>(other);
        return eps_ == o.eps_ && residual_ == o.residual_ && relu_ == o.relu_;
    }

private:
    float eps_;
    bool residual_, relu_;
};

}  // namespace

mx::array affineRmsNorm(const mx::array& y, const mx::array& weight, const std::optional<mx::array>& bias,
                        float eps, const std::optional<mx::array>& residual, bool relu) {
    const int n = y.ndim() > 0 ? y.shape(-1) : 0;
    // The kernel reads w[i] and b[i] without broadcasting, so a weight of shape {1} over wider
    // rows has to take the mlx route.
    const auto fits = [&](const mx::array& a) {
        return a.dtype() == mx::float32 && a.ndim() == 1 && a.shape(0) == n;
    };
    if (!onCpuInFloat32(y) || !fits(weight) || (bias && !fits(*bias)) ||
        (residual && (residual->dtype() != mx::float32 || residual->shape() != y.shape()))) {
        // Weight and bias are cast to y's type so that they do not widen the result. The residual
        // is not cast: a float32 one added to a float16 y gives float32.
        mx::array out = mx::fast::rms_norm(y, mx::astype(weight, y.dtype()), eps);
        if (bias) out = mx::add(out, mx::astype(*bias, y.dtype()));
        if (residual) out = mx::add(*residual, out);
        return relu ? mx::maximum(out, mx::array(0.0f, out.dtype())) : out;
    }
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // Row-contiguous copies make the row * n offsets valid for transposed or sliced inputs. A
    // missing bias becomes zeros, which keeps the residual in the fourth slot.
    std::vector<mx::array> inputs{
        mx::contiguous(y, false, stream), mx::contiguous(weight, false, stream),
        bias ? mx::contiguous(*bias, false, stream) : mx::zeros({n}, mx::float32, stream)};
    if (residual) inputs.push_back(mx::contiguous(*residual, false, stream));
    return mx::array(y.shape(), mx::float32,
                     std::make_shared<NormOp>(stream, eps, residual.has_value(), relu), std::move(inputs));
}

}  // namespace moravel::sana
