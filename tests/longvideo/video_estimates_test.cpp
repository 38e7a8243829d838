/*
 * Pins the published video model assets and the wording and arithmetic of the time estimates. The
 * asset tests compare each descriptor field by field with literals, then check that a checkpoint's
 * file name depends on full equality with a pinned asset. The estimate tests go from recent
 * segment timings to seconds, from seconds to rounded text, and from there to the notice for long
 * videos. The texts are compared word for word, so a change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "longvideo/video_model_asset.h"
#include "longvideo/video_time_estimates.h"

namespace moravel::longvideo {
namespace {

using models::ImageModelAsset;

struct ExpectedFile {
    const char* path;
    // 64 bits are needed: the T5 file is already past the signed 32-bit limit of 2147483647, and
    // both checkpoints are past 4 GiB.
    std::int64_t bytes;
    const char* sha256;
    bool importOnly;
    const char* originRevision;  // nullptr: no origin
    const char* originPath;
};

// Order counts, since files are matched by index. The origin's repository is not compared here;
// tests that care about it check it themselves.
void expectFiles(const ImageModelAsset& asset, const std::vector<ExpectedFile>& expected) {
    ASSERT_EQ(asset.files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        const auto& file = asset.files[i];
        EXPECT_EQ(file.path, expected[i].path);
        EXPECT_EQ(file.bytes, expected[i].bytes);
        EXPECT_EQ(file.sha256, expected[i].sha256);
        EXPECT_EQ(file.importOnly, expected[i].importOnly);
        // Stops on a mismatch, so below this line a present origin means that originRevision is
        // not null and can be compared as a string.
        ASSERT_EQ(file.origin.has_value(), expected[i].originRevision != nullptr);
        if (file.origin) {
            EXPECT_EQ(file.origin->revision, expected[i].originRevision);
            EXPECT_EQ(file.origin->path, expected[i].originPath);
        }
    }
}

// Shared by both assets, like kT5, so the two lists must agree on these files.
const ExpectedFile kLicence{"LTX-Video-Open-Weights-License-0.X.txt",
                            14536,
                            "30eabbcc090dd3bd70cffaa14338142df82f348f7bd91b2f63f0c6099ccf50e0",
                            false,
                            nullptr,
                            nullptr};
const ExpectedFile kT5{"t5-v1_1-xxl-encoder-Q4_K_M.gguf",
                       2896123072,
                       "6be2b0b7e2de7cf2919340c88cb802a103a997ce46c53131cec91958c1db1af4",
                       false,
                       "005a6ea51a7d0b84d677b3e633bb52a8c85a83d9",
                       "t5-v1_1-xxl-encoder-Q4_K_M.gguf"};

TEST(VideoModelAsset, TwoBAssetIsPinnedAsPublished) {
    const auto& asset = VideoModelAsset::pinned();
    EXPECT_EQ(asset.id, "ltx-video-2b-0.9.8-distilled-8bit");
    EXPECT_EQ(asset.displayName, "LTX-Video 2B 0.9.8 distilled (8-bit)");
    EXPECT_EQ(asset.repository, "Lightricks/LTX-Video");
    EXPECT_EQ(asset.revision, "8984fa25007f376c1a299016d0957a37a2f797bb");
    EXPECT_EQ(asset.license,
              "LTXV Open Weights License 0.X; T5 encoder Apache License 2.0; RIFE MIT License");
    EXPECT_EQ(asset.assetPack, "moravel-video-f506a8b16296");
    expectFiles(asset,
                {kLicence,
                 {"ltxv-2b-0.9.8-distilled-q8.safetensors", 4579213306,
                  "0404544bffb2c3a1a6638fefcd378d333c3197a4dca4d7e79d00306e55d08262", true, nullptr, nullptr},
                 kT5,
                 {"rife/model.safetensors", 22674262,
                  "40bd5bdc9b41d22ad2fad79da325dcd68988a90d8b8e8fb7b67ed5eedebccf5f", false,
                  "6b650eaa5664aab280119511fe944861491aa15e", "model.safetensors"}});
    EXPECT_EQ(asset.files[3].origin->repository, "mlx-community/RIFE-4.25");
    // Compares addresses, not contents: callers may hold the reference, because a second call
    // returns the same object.
    EXPECT_EQ(&VideoModelAsset::pinned(), &asset);  // made once
}

TEST(VideoModelAsset, ThirteenBAssetHasNoInterpolatorAndNoPack) {
    const auto& asset = VideoModelAsset::pinned13B();
    EXPECT_EQ(asset.id, "ltx-video-13b-0.9.8-distilled-6bit");
    EXPECT_EQ(asset.displayName, "LTX-Video 13B 0.9.8 distilled (6-bit)");
    EXPECT_EQ(asset.repository, "Lightricks/LTX-Video");
    EXPECT_EQ(asset.revision, "8984fa25007f376c1a299016d0957a37a2f797bb");
    EXPECT_EQ(asset.license, "LTXV Open Weights License 0.X; T5 encoder Apache License 2.0");
    EXPECT_EQ(asset.assetPack, std::nullopt);
    expectFiles(asset,
                {kLicence,
                 {"ltxv-13b-0.9.8-distilled-q6.safetensors", 13278492903,
                  "6b2a6010627857084877ea39ab350c33d52c02d478de36be5eb8304ab3aba81d", true, nullptr, nullptr},
                 kT5});
    // Equality of the whole origin also covers its repository, which expectFiles leaves out.
    EXPECT_EQ(asset.files[2].origin, VideoModelAsset::pinned().files[2].origin);
}

TEST(VideoModelAsset, CheckpointNameNeedsAnAssetEqualInEveryField) {
    // auto makes a copy here and below, so the edits leave the shared pinned assets as they are
    // for other tests.
    auto withoutPack = VideoModelAsset::pinned();
    withoutPack.assetPack.reset();
    auto otherSize = VideoModelAsset::pinned13B();
    otherSize.files[1].bytes += 1;
    struct Case {
        const char* name;
        ImageModelAsset asset;
        const char* file;
    };
    // One differing field is enough to lose the quantized name. The fallback is the plain 2B name
    // even for the altered 13B asset, whose size is off by a single byte.
    const Case cases[] = {
        {"2B", VideoModelAsset::pinned(), "ltxv-2b-0.9.8-distilled-q8.safetensors"},
        {"13B", VideoModelAsset::pinned13B(), "ltxv-13b-0.9.8-distilled-q6.safetensors"},
        {"2B without its pack", withoutPack, "ltxv-2b-0.9.8-distilled.safetensors"},
        {"13B with another size", otherSize, "ltxv-2b-0.9.8-distilled.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoModelAsset::checkpointFileName(c.asset), c.file);
    }
}

TEST(VideoTimeEstimates, EstimateUsesTheLastFiveTimings) {
    struct Case {
        const char* name;
        std::vector<double> recent;
        bool toDraw;
        double remaining;
        double seconds;
    };
    // The estimate is the mean of the last five timings times the segments left, plus 20 seconds
    // when a frame must still be drawn. Six timings drop the 10: (20 + 30 + 40 + 50 + 60) / 5 =
    // 40, times 2 is 80. With no timings a segment counts as 40 seconds: 20 + 3 * 40 = 140. A
    // negative count is taken as 0, which leaves the 20 for drawing.
    const Case cases[] = {
        {"no timings, drawing", {}, true, 3, 140},
        {"mean of the last five", {10, 20, 30, 40, 50, 60}, false, 2, 80},
        {"fewer than five", {30, 60}, false, 2, 90},
        {"part of a segment left", {10}, false, 0.5, 5},
        {"negative count adds nothing", {10}, true, -2, 20},
        {"nothing left", {10}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(estimateVideoSeconds(c.recent, c.toDraw, c.remaining), c.seconds);
    }
}

TEST(VideoTimeEstimates, DurationAndRemainingTexts) {
    struct Case {
        double seconds;
        const char* duration;
        const char* remaining;
    };
    // Minutes are rounded before hours are split off, so 3570 seconds reads as 1 hour, not 60
    // minutes. The first limit is 45 seconds rather than the 30 that plain rounding would give.
    // Negative and NaN input take the shortest text.
    const Case cases[] = {
        {44, "less than a minute", "less than a minute left"},
        {45, "about 1 minute", "about 1 min left"},
        {89, "about 1 minute", "about 1 min left"},
        {90, "about 2 minutes", "about 2 min left"},
        {3569, "about 59 minutes", "about 59 min left"},
        {3570, "about 1 hour", "about 1 h left"},  // 59.5 minutes round up
        {3600, "about 1 hour", "about 1 h left"},
        {3900, "about 1 hour 5 min", "about 1 h 5 min left"},
        {5400, "about 1 hour 30 min", "about 1 h 30 min left"},
        {7200, "about 2 hours", "about 2 h left"},
        {-5, "less than a minute", "less than a minute left"},
        {std::nan(""), "less than a minute", "less than a minute left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(videoDurationText(c.seconds), c.duration);
        EXPECT_EQ(remainingTimePhrase(c.seconds), c.remaining);
    }
    // An unbounded estimate still gives a sentence.
    EXPECT_EQ(remainingTimePhrase(1e300).rfind("about ", 0), 0u);
}

TEST(VideoTimeEstimates, LongVideoNoticeAfterOneMinute) {
    // The limit is exclusive: exactly 60 gives no notice, 61 does. The second argument appears in
    // the text, worded as videoDurationText words it.
    EXPECT_EQ(longVideoNotice(60, 3900), std::nullopt);
    EXPECT_EQ(longVideoNotice(61, 3900),
              "This is a long video: it takes about 1 hour 5 min to make. Keep Moravel open the whole time "
              "(this Mac only lets it work while it is on screen), plug this Mac in, and expect it to get "
              "warm; work pauses by itself if it gets hot. Very long videos slowly drift away from how they "
              "started. Stop keeps what is made so far.");
}

}  // namespace
}  // namespace moravel::longvideo
