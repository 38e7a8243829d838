/*
 * Runs the classifier on generated pictures with the tiny CLIP model and checks its answers, its
 * calibration and its lifetime in memory. The model's opinions carry no meaning, so the tests rely
 * on relations that hold for whatever logits it gives, such as equal prompt sets cancelling out.
 * ResidentPictureClassifier is then taken through loading, reuse and release.
 */
#include "clip/clip_picture_classifier.h"

#include <gtest/gtest.h>

#include <cmath>

#include "clip_test_support.h"

namespace moravel::clip {
namespace {

using namespace testing;

// Paints blocks 7 pixels wide and 5 high. The sum modulo 3 times 120 gives 0, 120 or 240, which
// fits a byte: at x = 7, y = 0, c = 0 it is 1 * 120. The three channels of a pixel get three
// different values.
platform::Picture stripes(int width, int height) {
    platform::Picture picture{width, height, false,
                              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                picture.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>((x / 7 + y / 5 + c) % 3 * 120);
    return picture;
}

TEST(ClipPictureClassifier, AnswersEveryLabelOfTheTableInOrderWithAProbability) {
    const ClipPictureClassifier classifier(tinyFolder(), pictureLabelPrompts());
    const auto observations = classifier.classify(stripes(90, 70));
    ASSERT_EQ(observations.size(), pictureLabelPrompts().size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
        EXPECT_EQ(observations[i].first, pictureLabelPrompts()[i].identifier);
        EXPECT_GT(observations[i].second, 0.0f);
        EXPECT_LT(observations[i].second, 1.0f);
    }
    // The same picture gives the same answer; another picture another.
    EXPECT_EQ(classifier.classify(stripes(90, 70)), observations);
    EXPECT_NE(classifier.classify(stripes(40, 120)), observations);
}

// The confidence is sigmoid(scale * difference + bias). For "biased" the two sets hold the same
// texts in another order, so the difference is 0 whatever the scale, and sigmoid(ln 3) = 3 / (1 +
// 3) = 0.75.
TEST(ClipPictureClassifier, ConfidenceIsTheCalibratedTwoWayChoice) {
    // Prompts equal to their contrasts leave only the calibration: sigmoid(bias).
    const std::vector<LabelPrompts> labels{
        {"even", {"a photo of a person"}, {"a photo of a person"}, 1.0f, 0.0f},
        {"biased",
         {"a photo of a person", "a photo of an object"},
         {"a photo of an object", "a photo of a person"},
         3.0f,
         std::log(3.0f)},
        // Small scales keep the random model's large logits away from 0 and 1.
        {"lopsided", {"a photo of a person"}, {"a photo of a landscape"}, 0.01f, 0.0f},
        {"steeper", {"a photo of a person"}, {"a photo of a landscape"}, 0.02f, 0.0f},
    };
    const ClipPictureClassifier classifier(tinyFolder(), labels);
    const auto observations = classifier.classify(stripes(64, 64));
    ASSERT_EQ(observations.size(), 4u);
    // One text at two rows of a batch: equal up to the float32 products' rounding, not bitwise.
    EXPECT_NEAR(observations[0].second, 0.5f, 1e-5);
    EXPECT_NEAR(observations[1].second, 0.75f, 1e-4);  // float sums of equal sets
    EXPECT_NE(observations[2].second, 0.5f);
    // Doubling the scale squares the odds.
    const double odds = observations[2].second / (1 - observations[2].second);
    const double steeper = observations[3].second / (1 - observations[3].second);
    // With no bias the odds p / (1 - p) equal exp(scale * difference), so going from 0.01 to 0.02
    // squares them. The tolerance is relative, since the size of the odds depends on the model.
    EXPECT_NEAR(steeper, odds * odds, 1e-3 * odds * odds);
}

TEST(ClipPictureClassifier, RefusesALabelWithoutContrasts) {
    // With an empty contrast list the two-way choice has no second side, so the constructor
    // refuses it before any picture is classified.
    EXPECT_THROW(ClipPictureClassifier(tinyFolder(), {{"alone", {"a photo of a person"}, {}, 1.0f, 0.0f}}),
                 std::invalid_argument);
}

TEST(ResidentPictureClassifier, LoadsOnceAndReleases) {
    ResidentPictureClassifier resident;
    EXPECT_FALSE(resident.loaded());
    const auto first = resident.classify(tinyFolder(), stripes(64, 48));
    EXPECT_TRUE(resident.loaded());
    EXPECT_EQ(resident.classify(tinyFolder(), stripes(64, 48)), first);
    // The model was used a moment ago, so an hour's limit keeps it, while a limit of zero drops it
    // at once.
    resident.releaseIdle(std::chrono::hours(1));
    EXPECT_TRUE(resident.loaded());
    resident.releaseIdle(std::chrono::seconds(0));
    EXPECT_FALSE(resident.loaded());
    // Classifying after a release loads the model again, which gives release() something to drop.
    resident.classify(tinyFolder(), stripes(64, 48));
    resident.release();
    EXPECT_FALSE(resident.loaded());
}

}  // namespace
}  // namespace moravel::clip
