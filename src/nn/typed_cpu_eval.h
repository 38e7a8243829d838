#pragma once

// The CPU evaluation shared by custom operations whose first input and output are float32,
// float16 or bfloat16 and whose other two inputs are float32 tables (weights, angles).
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <vector>

namespace moravel::nn {

// Queues run(x, first, second, y) with typed pointers on the stream's thread: the inputs' values
// may not exist yet when the operation is evaluated, and the stream keeps its order.
template <typename Run>
void evalTypedOnCpu(mlx::core::Stream stream, const std::vector<mlx::core::array>& inputs,
                    mlx::core::array& out, Run run) {
    namespace mx = mlx::core;
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream);
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]), a = mx::array::unsafe_weak_copy(inputs[1]),
                      b = mx::array::unsafe_weak_copy(inputs[2]), y = mx::array::unsafe_weak_copy(out),
                      run]() mutable {
        const float* first = a.data<float>();
        const float* second = b.data<float>();
        switch (x.dtype()) {
            case mx::float32:
                run(x.data<float>(), first, second, y.data<float>());
                break;
            case mx::float16:
                run(x.data<mx::float16_t>(), first, second, y.data<mx::float16_t>());
                break;
            case mx::bfloat16:
                run(x.data<mx::bfloat16_t>(), first, second, y.data<mx::bfloat16_t>());
                break;
            default:
                break;  // refused before the operation is built
        }
    });
}

}  // namespace moravel::nn
