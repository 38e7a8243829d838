#pragma once

#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <vector>

namespace moravel::nn::testing {

namespace mx = mlx::core;

// The values of an array as doubles, row-major.
inline std::vector<double> doubles(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return std::vector<double>(f.data<float>(), f.data<float>() + f.size());
}

// Normal values with a fixed key, rounded to the dtype (the reference reads the rounded values).
inline mx::array randomArray(const mx::Shape& shape, mx::Dtype dtype, std::uint64_t seed,
                             float scale = 1.0f) {
    mx::array a =
        mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)), dtype);
    mx::eval(a);
    return a;
}

struct Tolerance {
    double absolute;
    double relative;
};

// What each dtype's rounding of inputs and result leaves, for sums of a few hundred terms.
inline Tolerance toleranceFor(mx::Dtype dtype) {
    if (dtype == mx::float16) return {2e-3, 4e-3};
    if (dtype == mx::bfloat16) return {1.5e-2, 2e-2};
    return {1e-5, 1e-5};
}

inline std::string dtypeName(mx::Dtype dtype) {
    if (dtype == mx::float16) return "float16";
    if (dtype == mx::bfloat16) return "bfloat16";
    return "float32";
}

// Every |actual − expected| within absolute × max(1, rms(expected)) + relative × |expected|.
inline ::testing::AssertionResult closeTo(const std::vector<double>& actual,
                                          const std::vector<double>& expected, Tolerance tolerance) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    double sumSquares = 0;
    for (double e : expected) sumSquares += e * e;
    const double rms = expected.empty() ? 0 : std::sqrt(sumSquares / expected.size());
    const double absolute = tolerance.absolute * std::max(1.0, rms);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double allowed = absolute + tolerance.relative * std::abs(expected[i]);
        if (!(std::abs(actual[i] - expected[i]) <= allowed))
            return ::testing::AssertionFailure() << "at " << i << ": " << actual[i] << " vs " << expected[i]
                                                 << " (allowed " << allowed << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace moravel::nn::testing
