#include "clip/quick_gelu.h"

#include <gtest/gtest.h>

#include "clip_test_support.h"

namespace moravel::clip {
namespace {

using namespace testing;

TEST(QuickGelu, MatchesTheComposedFormulaAtEverySizeAndRange) {
    // Sizes around the eight-value vectors and the threads' pieces; values far into both tails.
    for (const int count : {1, 7, 8, 9, 4099, 3 * 32768 + 5}) {
        SCOPED_TRACE(count);
        const mx::array x = mx::multiply(mx::random::normal({count}, mx::float32, mx::random::key(count)),
                                         mx::array(count > 100 ? 30.0f : 3.0f));
        const mx::array expected = mx::multiply(x, mx::sigmoid(mx::multiply(x, mx::array(1.702f))));
        const auto got = doubles(quickGelu(x));
        const auto want = doubles(expected);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 2e-6 * std::max(1.0, std::abs(want[i]))) << "at " << i;
    }
    // Other types take mlx's own operations.
    const mx::array half = mx::astype(mx::array({-2.0f, 0.0f, 2.0f}), mx::float16);
    EXPECT_EQ(quickGelu(half).dtype(), mx::float16);
}

}  // namespace
}  // namespace moravel::clip
