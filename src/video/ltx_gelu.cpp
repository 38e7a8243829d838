/*
 * Computes tanh-approximated GELU by one of two routes. A non-empty float32 array, with the CPU as
 * default device, becomes a single custom mlx primitive whose loop is split across threads;
 * anything else is built from mlx's own operations. Both routes are lazy and share the same
 * constants.
 */
#include "video/ltx_gelu.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cmath>
#include <stdexcept>

#include "nn/row_threads.h"

namespace moravel::video {
namespace {

namespace mx = mlx::core;

constexpr float kRoot = 0.7978845608028654f;  // √(2/π)
constexpr float kCube = 0.044715f;
// Fewer values than this run on one thread; starting threads costs more.
constexpr std::int64_t kParallelValues = 1 << 16;

// Reads its input as one flat float32 run, so it must be given a row-contiguous array of that
// type, as ltxGeluTanh does.
class GeluTanh : public mx::UnaryPrimitive {
public:
    explicit GeluTanh(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        // mlx leaves the allocation of the output to the primitive, and it must exist before the
        // work is queued.
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(inputs[0]);
        encoder.set_output_array(out);
        // The lambda is queued on the stream and may run after eval_cpu returns. It captures weak
        // copies, which share the buffers without owning them.
        encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]),
                          y = mx::array::unsafe_weak_copy(out)]() mutable {
            const float* in = x.data<float>();
            float* result = y.data<float>();
            const std::int64_t count = static_cast<std::int64_t>(y.size());
            // 65,535 values stay on one thread and 65,536 use the thread budget. Each index
            // touches only its own element, so the ranges need no locking.
            nn::splitRows(count, count < kParallelValues ? 1 : nn::threadBudget(),
                          [&](int, std::int64_t begin, std::int64_t end) {
                              for (std::int64_t i = begin; i < end; ++i) {
                                  const float v = in[i];
                                  // For v = 1 the tanh argument is about 0.8336, its tanh 0.6824,
                                  // and the result 0.8412.
                                  result[i] = 0.5f * v * (1.0f + std::tanh(kRoot * (v + kCube * v * v * v)));
                              }
                          });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("ltxGeluTanh has no GPU evaluation");
    }
    const char* name() const override { return "moravel_gelu_tanh"; }
    // The operation has no parameters that could differ between two instances.
    bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

mx::array ltxGeluTanh(const mx::array& x) {
    if (x.dtype() == mx::float32 && x.size() > 0 && mx::default_device().type == mx::Device::cpu) {
        const mx::Stream stream = mx::default_stream(mx::Device::cpu);
        // mx::contiguous supplies the row-major layout the flat loop relies on, for example when x
        // is a transposed or strided view.
        return mx::array(x.shape(), mx::float32, std::make_shared<GeluTanh>(stream),
                         {mx::contiguous(x, false, stream)});
    }
    const mx::Dtype t = x.dtype();
    // The constants are made in x's own type, since a float32 constant would promote a
    // half-precision input.
    const mx::array inner =
        mx::multiply(mx::array(kRoot, t),
                     mx::add(x, mx::multiply(mx::array(kCube, t), mx::multiply(x, mx::multiply(x, x)))));
    return mx::multiply(mx::multiply(mx::array(0.5f, t), x), mx::add(mx::array(1.0f, t), mx::tanh(inner)));
}

}  // namespace moravel::video
