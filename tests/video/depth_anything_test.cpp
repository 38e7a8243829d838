/*
 * Compares a depth model loaded from a fixture folder with stored reference output, then checks
 * how it refuses bad pictures, bad weights and unusable folders. The failure tests build a folder
 * in a temporary directory from the fixture's own files with one part altered, so a refusal points
 * at that part. Weights that do not fit the model must surface as nn::UpdateError with a kind and
 * a key, while a bad config or an unreadable weights file must surface as DepthModelError.
 */
#include "video/depth_anything.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <mlx/mlx.h>

#include "nn/module.h"
#include "support/temp_dir.h"

namespace moravel::video {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using moravel::testing::TempDir;

const fs::path fixtures = fs::path(MORAVEL_VIDEO_FIXTURES);

// The reference picture and the depth the PyTorch model answered for it.
struct Reference {
    RGBImage picture;
    std::vector<float> depth;
};

Reference reference() {
    auto io = mx::load_safetensors((fixtures / "depth_anything_tiny_io.safetensors").string(), mx::Device::cpu).first;
    auto pixels = io.at("pixels");
    auto depth = mx::astype(io.at("depth"), mx::float32);
    // MLX arrays are lazy: until they are evaluated there is no buffer for data() to read below.
    mx::eval(pixels, depth);
    Reference r;
    // Rows come first in the stored shape, so the width is shape(1) and the height shape(0). The
    // bytes are copied, as the arrays end with this function.
    r.picture = {pixels.shape(1), pixels.shape(0),
                 std::vector<std::uint8_t>(pixels.data<std::uint8_t>(), pixels.data<std::uint8_t>() + pixels.size())};
    r.depth.assign(depth.data<float>(), depth.data<float>() + depth.size());
    return r;
}

TEST(DepthAnything, MatchesTheTransformersModelOnTheSameWeights) {
    const auto ref = reference();
    ASSERT_EQ(ref.picture.width, 70);
    ASSERT_EQ(ref.picture.height, 42);
    const auto model = depthAnything(fixtures / "depth_anything_tiny");
    const auto map = model(ref.picture);
    ASSERT_EQ(map.width, 70);
    ASSERT_EQ(map.height, 42);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the
    // reference's size.
    ASSERT_EQ(map.values.size(), ref.depth.size());
    // float32 on both sides; only the order of sums differs. The reference's values reach about 1.
    double worst = 0, sum = 0;
    for (std::size_t i = 0; i < ref.depth.size(); ++i) {
        const double e = std::abs(map.values[i] - ref.depth[i]);
        worst = std::max(worst, e);
        sum += e;
    }
    // The two limits catch different faults. Among 70 × 42 = 2940 values, one that is off by 2e-5
    // moves the mean by only about 7e-9, so the mean alone would miss it; a small drift everywhere
    // passes the first limit but not the second.
    EXPECT_LT(worst, 2e-5);
    EXPECT_LT(sum / ref.depth.size(), 2e-6);
    // A second picture of the same grid reuses the resampled position table and still agrees.
    EXPECT_EQ(model(ref.picture).values, map.values);
}

TEST(DepthAnything, RefusesPicturesOffThePatchGrid) {
    const auto model = depthAnything(fixtures / "depth_anything_tiny");
    // The buffer matches its stated size, so only the width of 71 can be at fault. The next
    // picture has good sides but 10 bytes instead of 8820.
    EXPECT_THROW(model(RGBImage{71, 42, std::vector<std::uint8_t>(71 * 42 * 3)}), std::invalid_argument);
    EXPECT_THROW(model(RGBImage{70, 42, std::vector<std::uint8_t>(10)}), std::invalid_argument);
}

// A copy of the fixture folder whose weights the test changes.
fs::path folderWith(const TempDir& dir, const std::function<void(std::unordered_map<std::string, mx::array>&)>& change) {
    const auto folder = dir / "model";
    fs::create_directories(folder);
    // The config stays as it is, so a load can fail only through the changed weights.
    fs::copy_file(fixtures / "depth_anything_tiny" / "config.json", folder / "config.json");
    auto weights =
        mx::load_safetensors((fixtures / "depth_anything_tiny" / "model.safetensors").string(), mx::Device::cpu).first;
    change(weights);
    mx::save_safetensors((folder / "model.safetensors").string(), weights);
    return folder;
}

TEST(DepthAnything, LoadsStrictly) {
    using Kind = nn::UpdateError::Kind;
    struct Case {
        const char* name;
        std::function<void(std::unordered_map<std::string, mx::array>&)> change;
        Kind kind;
        std::string key;
    };
    const Case cases[] = {
        {"missing", [](auto& w) { w.erase("neck.fusion_stage.layers.2.residual_layer1.convolution2.bias"); },
         Kind::missingParameter, "neck.fusion_stage.layers.2.residual_layer1.convolution2.bias"},
        {"misshapen convolution",
         [](auto& w) { w.insert_or_assign("head.conv2.weight", mx::zeros({8, 4, 3, 3})); }, Kind::shapeMismatch,
         "head.conv2.weight"},
        {"misshapen transpose",
         [](auto& w) { w.insert_or_assign("neck.reassemble_stage.layers.0.resize.weight", mx::zeros({8, 8, 2, 2})); },
         Kind::shapeMismatch, "neck.reassemble_stage.layers.0.resize.weight"},
        {"left over", [](auto& w) { w.insert_or_assign("backbone.encoder.layer.4.norm1.weight", mx::ones({32})); },
         Kind::unusedKey, "backbone.encoder.layer.4.norm1.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case: copy_file throws when its target already exists.
        TempDir dir;
        try {
            depthAnything(folderWith(dir, c.change));
            ADD_FAILURE() << "loaded";
        } catch (const nn::UpdateError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.key(), c.key);
        }
    }
}

TEST(DepthAnything, RefusesAnUnusableFolder) {
    const auto config = [](const std::string& text) {
        // Captures the text by value because the returned maker runs after this call has ended.
        return [text](const TempDir& dir) {
            const auto folder = dir / "model";
            fs::create_directories(folder);
            fs::copy_file(fixtures / "depth_anything_tiny" / "model.safetensors", folder / "model.safetensors");
            // The temporary stream closes at the end of the statement, so the text is written out
            // before the folder is used.
            std::ofstream(folder / "config.json") << text;
            return folder;
        };
    };
    // Covers cut-off JSON, a width of 30 that 4 heads cannot share evenly, and, last, a good
    // config beside unreadable weights.
    const std::function<fs::path(const TempDir&)> cases[] = {
        config("{"),
        config(R"({"depth_estimation_type": "metric"})"),
        config(R"({"backbone_config": {"hidden_size": 30, "num_attention_heads": 4}})"),
        config(R"({"neck_hidden_sizes": [8, 16], "backbone_config": {"hidden_size": 32, "num_attention_heads": 2}})"),
        config(R"({"backbone_config": {"out_indices": [1, 2, 3, 13]}})"),
        [](const TempDir& dir) {
            const auto folder = dir / "model";
            fs::create_directories(folder);
            fs::copy_file(fixtures / "depth_anything_tiny" / "config.json", folder / "config.json");
            std::ofstream(folder / "model.safetensors") << "not weights";
            return folder;
        },
    };
    int index = 0;
    for (const auto& make : cases) {
        SCOPED_TRACE(index++);
        TempDir dir;
        // The folder is built inside the check, yet a filesystem error there still fails the test,
        // being of another type.
        EXPECT_THROW(depthAnything(make(dir)), DepthModelError);
    }
}

}  // namespace
}  // namespace moravel::video
