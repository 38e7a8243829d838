/*
 * Compares a tiny CLIP model and its picture preparation with stored reference tensors, then
 * checks which damaged or altered model folders are refused. Image embeddings start from the
 * reference's own pixels, so an error in clipPixels shows only in the pixel test and not as a
 * model error. The loading cases edit a temporary copy of the folder and expect a successful load,
 * an UpdateError of a given kind, or a ClipModelError.
 */
#include "clip/clip_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "clip/clip_error.h"
#include "clip/clip_pixels.h"
#include "clip_test_support.h"

namespace moravel::clip {
namespace {

using namespace testing;

// float32 end to end against float32 PyTorch: only the order of sums differs.
constexpr double kEmbeddingTolerance = 1e-4;

TEST(ClipModel, ImageEmbeddingsMatchTheReference) {
    const auto model = ClipModel::load(tinyFolder());
    const auto ref = reference();
    const auto embeds = model->imageEmbeddings(ref.at("input.pixels"));
    EXPECT_EQ(embeds.shape(), ref.at("output.image_embeds").shape());
    EXPECT_LT(largestDifference(doubles(embeds), doubles(ref.at("output.image_embeds"))),
              kEmbeddingTolerance);
}

TEST(ClipModel, TextEmbeddingsMatchTheReferenceForPaddedRows) {
    const auto model = ClipModel::load(tinyFolder());
    const auto ref = reference();
    // data<std::int32_t>() reads the buffer as it is, without converting, so the type has to be
    // int32 first. MLX is lazy: the buffer exists only after eval.
    const mx::array ids = mx::astype(ref.at("input.text_ids"), mx::int32);
    mx::eval(ids);
    std::vector<std::vector<std::int32_t>> rows;
    for (int r = 0; r < ids.shape(0); ++r)
        rows.emplace_back(ids.data<std::int32_t>() + r * ids.shape(1),
                          ids.data<std::int32_t>() + (r + 1) * ids.shape(1));
    // The reference pads with the end token; the rows go in as padded, so pooling must take the first end.
    const std::int32_t end = rows.front().back();
    const auto embeds = model->textEmbeddings(rows, end);
    EXPECT_EQ(embeds.shape(), ref.at("output.text_embeds").shape());
    EXPECT_LT(largestDifference(doubles(embeds), doubles(ref.at("output.text_embeds"))), kEmbeddingTolerance);

    // The same rows unpadded give the same embeddings: the mask keeps padding out.
    for (auto& row : rows) row.resize(std::find(row.begin(), row.end(), end) - row.begin() + 1);
    // Each row now stops at its first end token, which is kept: a row a, b, end, end has its first
    // end at index 2 and is resized to 3.
    EXPECT_LT(
        largestDifference(doubles(model->textEmbeddings(rows, end)), doubles(ref.at("output.text_embeds"))),
        kEmbeddingTolerance);
}

TEST(ClipModel, PixelsMatchTheReferenceProcessor) {
    const auto ref = reference();
    for (const std::string name : {"landscape", "portrait"}) {
        SCOPED_TRACE(name);
        const mx::array rgb = ref.at("input.picture_" + name);
        mx::eval(rgb);
        // The reference array is laid out as height, width, channels, while Picture takes the
        // width first, hence shape(1) before shape(0).
        platform::Picture picture{
            rgb.shape(1), rgb.shape(0), false,
            std::vector<std::uint8_t>(rgb.data<std::uint8_t>(), rgb.data<std::uint8_t>() + rgb.size())};
        const auto pixels = clipPixels(picture, 64);
        EXPECT_EQ(pixels.shape(), ref.at("output.pixels_" + name).shape());
        // Byte-exact resampling: one step of 1/255 is 0.0146 after normalisation.
        EXPECT_LT(largestDifference(doubles(pixels), doubles(ref.at("output.pixels_" + name))), 1e-5);
    }
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Strict means that the weights must match the model's parameters in name and shape, with neither
// missing nor extra keys, apart from the position ids that older exports carry.
TEST(ClipModel, LoadingIsStrict) {
    using Kind = nn::UpdateError::Kind;
    // The expected outcome is chosen in order: loads wins, then updateError, and with neither set
    // a ClipModelError is expected.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::optional<Kind> updateError;  // else a ClipModelError, or success when `loads`
        bool loads = false;
    };
    // Turns an edit of the weight map into a change of the folder. The returned lambda runs later,
    // from the case list, so it holds its own copy of edit; a reference to the parameter would
    // dangle.
    auto editWeights = [](std::function<void(nn::WeightMap&)> edit) {
        return [edit](const fs::path& folder) {
            auto weights = mx::load_safetensors((folder / "model.safetensors").string()).first;
            edit(weights);
            mx::save_safetensors((folder / "model.safetensors").string(), weights);
        };
    };
    auto editConfig = [](std::string from, std::string to) {
        return [from, to](const fs::path& folder) {
            std::string text = moravel::testing::readFile(folder / "config.json");
            const auto at = text.find(from);
            // Without this check a changed fixture would leave the config unedited and the case
            // would test nothing. ASSERT_NE returns only from this lambda, which is possible
            // because it returns void.
            ASSERT_NE(at, std::string::npos) << from;
            writeText(folder / "config.json", text.replace(at, from.size(), to));
        };
    };
    const std::vector<Case> cases{
        {"missing key", editWeights([](nn::WeightMap& w) { w.erase("text_projection.weight"); }),
         Kind::missingParameter},
        {"unknown key",
         editWeights([](nn::WeightMap& w) { w.insert_or_assign("vision_model.extra", mx::zeros({2})); }),
         Kind::unusedKey},
        {"misshapen", editWeights([](nn::WeightMap& w) {
             w.insert_or_assign("visual_projection.weight", mx::zeros({24, 47}));
         }),
         Kind::shapeMismatch},
        {"older export's position ids", editWeights([](nn::WeightMap& w) {
             // Both names must be skipped on loading although the model has no use for them,
             // whereas vision_model.extra above is an error. They hold plain counts, 0 to 76 and 0
             // to 16.
             w.insert_or_assign("text_model.embeddings.position_ids",
                                mx::reshape(mx::arange(77, mx::int64), {1, 77}));
             w.insert_or_assign("vision_model.embeddings.position_ids",
                                mx::reshape(mx::arange(17, mx::int64), {1, 17}));
         }),
         std::nullopt, true},
        {"half-precision file", editWeights([](nn::WeightMap& w) {
             // Casts every tensor to float16; the stored precision alone must not make a load
             // fail.
             for (auto& [k, v] : w) v = mx::astype(v, mx::float16);
         }),
         std::nullopt, true},
        {"other activation", editConfig("\"hidden_act\": \"quick_gelu\"", "\"hidden_act\": \"gelu\""),
         std::nullopt},
        {"heads that do not divide", editConfig("\"num_attention_heads\": 4", "\"num_attention_heads\": 5"),
         std::nullopt},
        {"size as text", editConfig("\"projection_dim\": 24", "\"projection_dim\": \"24\""), std::nullopt},
        {"config not JSON", [](const fs::path& f) { writeText(f / "config.json", "{"); }, std::nullopt},
        {"no weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, std::nullopt},
        {"weights not safetensors",
         [](const fs::path& f) { writeText(f / "model.safetensors", "not a tensor file"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moravel::testing::TempDir dir;
        // A fresh copy for each case keeps edits from adding up and leaves the shared tiny folder
        // unchanged.
        copyTinyFolder(dir.path());
        c.change(dir.path());
        if (c.loads) {
            EXPECT_NO_THROW(ClipModel::load(dir.path()));
        } else if (c.updateError) {
            try {
                ClipModel::load(dir.path());
                // Reached only if nothing was thrown; without it a load that wrongly succeeds
                // would pass. The try block is used because EXPECT_THROW cannot look at the
                // error's kind.
                ADD_FAILURE() << "loaded";
            } catch (const nn::UpdateError& error) {
                EXPECT_EQ(error.kind(), *c.updateError);
            }
        } else {
            EXPECT_THROW(ClipModel::load(dir.path()), ClipModelError);
        }
    }
}

}  // namespace
}  // namespace moravel::clip
