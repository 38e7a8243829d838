// The prompt encoder's hidden states through llama.cpp against the transformers T5 encoder on
// the same tiny weights (tests/video/reference/make_t5_reference.py).
#include <gtest/gtest.h>
#include <llama.h>
#include <mlx/mlx.h>

#include <cmath>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_t5.h"
#include "support/temp_dir.h"
#include "video/ltx_prompt_encoder.h"

namespace moravel::video {
namespace {

namespace mx = mlx::core;
namespace E = LTXPromptEncoder;

// Encodes the fixture's prompt with a tiny T5 model written to a temporary folder and compares the
// rows with stored hidden states. The token ids are checked first, because row t of both sides
// belongs together only if the ids agree. The fixture holds a subset of the columns, so stored
// column c is compared with column c * stride of the encoder's row.
TEST(LTXPromptEncoderReference, HiddenStatesMatchTheTransformersT5Encoder) {
    fixtures::quietLlamaLog();
    const auto [tensors, metadata] =
        mx::load_safetensors(std::string(MORAVEL_VIDEO_FIXTURES) + "/t5_encoder_reference.safetensors");
    const std::string prompt = metadata.at("prompt");
    const int stride = std::stoi(metadata.at("columnStride"));
    mx::array ids = tensors.at("tokens");
    mx::array hidden = mx::astype(tensors.at("hidden"), mx::float32);
    // mlx arrays are lazy: data() below may be read only once the arrays have been evaluated.
    mx::eval(ids, hidden);
    const int n = static_cast<int>(ids.size());
    const int columns = hidden.shape(1);
    // Keeps c * stride inside a row of textWidth values; with another product the loop below would
    // compare unrelated columns.
    ASSERT_EQ(columns * stride, E::textWidth);

    const testing::TempDir folder("t5");
    const auto path = folder / "t5.gguf";
    fixtures::writeTinyT5Encoder(path);

    // The same tokens as the reference's, by the encoder's own tokeniser.
    {
        llama_model_params params = llama_model_default_params();
        params.n_gpu_layers = 0;
        llama_backend_init();
        llama_model* model = llama_model_load_from_file(path.c_str(), params);
        ASSERT_NE(model, nullptr);
        const auto tokens = E::tokenizeWhole(prompt, model);
        // Freed before the comparison, since a failing ASSERT returns from the test at once.
        llama_model_free(model);
        ASSERT_EQ(tokens, std::vector<E::Token>(ids.data<std::int32_t>(), ids.data<std::int32_t>() + n))
            << "the fixture's vocabulary changed: run tests/video/reference/make_t5_reference.py again";
    }

    const auto output = E::encode(prompt, std::nullopt, std::nullopt, path, 4, false);
    ASSERT_EQ(output.tokens, n);
    // ggml's GELU reads a float16 table, so values carry float16 rounding through the feed-forward
    // layers; the rows are RMS-normalised (values of order 1).
    double worst = 0, squaredError = 0, squared = 0;
    const float* expected = hidden.data<float>();
    for (int t = 0; t < n; ++t) {
        for (int c = 0; c < columns; ++c) {
            const double want = expected[t * columns + c];
            // Both sides are row-major, but a row is textWidth values long here and only `columns`
            // long in the fixture.
            const double got = output.values[static_cast<std::size_t>(t) * E::textWidth + c * stride];
            worst = std::max(worst, std::abs(got - want));
            squaredError += (got - want) * (got - want);
            squared += want * want;
        }
    }
    const double relative = std::sqrt(squaredError / squared);
    RecordProperty("maxAbsoluteError", std::to_string(worst));
    RecordProperty("relativeError", std::to_string(relative));
    // The first bound catches a single value that is far off, the second a small drift spread over
    // many values.
    EXPECT_LT(worst, 5e-3) << "relative " << relative;
    EXPECT_LT(relative, 1e-3) << "worst " << worst;
    std::cerr << "max abs error " << worst << ", relative L2 error " << relative << "\n";
}

}  // namespace
}  // namespace moravel::video
