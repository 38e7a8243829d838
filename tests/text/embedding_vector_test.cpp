/*
 * Checks how float vectors are turned into bytes and back, and their normalization and dot
 * product, including empty and zero input.
 */
#include "text/embedding_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace moravel::text {
namespace {

TEST(EmbeddingVector, StoredFormAndArithmetic) {
    const std::vector<float> one{1.0f};
    // 1.0f is 0x3F800000, stored with the lowest byte first.
    EXPECT_EQ(EmbeddingVector::data(one), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    const std::vector<float> values{1.5f, -2.0f, 0.0f};
    EXPECT_EQ(EmbeddingVector::floats(EmbeddingVector::data(values), 3), values);
    // Three floats need 12 bytes, so 8 are refused.
    const std::vector<std::uint8_t> eight(8, 0);
    EXPECT_FALSE(EmbeddingVector::floats(eight, 3).has_value());
    EXPECT_EQ(EmbeddingVector::floats({}, 0), std::vector<float>{});

    const std::vector<float> v{3.0f, 4.0f};
    // The length is 5, the root of 9 + 16; a zero vector has no length to divide by and stays as
    // it is.
    EXPECT_EQ(EmbeddingVector::normalized(v), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(EmbeddingVector::normalized(std::vector<float>{0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    const auto unit = EmbeddingVector::normalized(std::vector<float>{0.3f, -1.7f, 2.9f});
    EXPECT_NEAR(EmbeddingVector::dot(unit, unit), 1.0f, 1e-6f);
    EXPECT_EQ(EmbeddingVector::dot({}, {}), 0.0f);
}

}  // namespace
}  // namespace moravel::text
