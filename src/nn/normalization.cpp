/*
 * Root-mean-square and layer normalisation go straight to mlx's fast kernels, while group
 * normalisation tries `groupNormKernel` first and otherwise builds the same result from mlx
 * operations. Constructors check sizes and register parameters; each call reads those through
 * their `Param` handles, so updated weights apply at the next call. Batch normalisation only
 * registers its statistics.
 */
#include "nn/normalization.h"

#include <mlx/fast.h>

namespace moravel::nn {
namespace {

// Returns its argument so that it can run inside an initializer list, before an array of that size
// is requested.
int checkedDims(int dims, const char* layer) {
    if (dims <= 0) throw std::invalid_argument(std::string(layer) + ": dimensions must be positive");
    return dims;
}

}  // namespace

RMSNorm::RMSNorm(int dims, float eps)
    : eps_(eps), weight_(addParameter("weight", mx::ones({checkedDims(dims, "RMSNorm")}))) {}

mx::array RMSNorm::operator()(const mx::array& x) const {
    return mx::fast::rms_norm(x, *weight_, eps_);
}

// Without `affine` no parameter is registered, and `bias` is then ignored.
LayerNorm::LayerNorm(int dims, float eps, bool affine, bool bias) : eps_(eps) {
    checkedDims(dims, "LayerNorm");
    if (affine) {
        weight_ = addParameter("weight", mx::ones({dims}));
        if (bias) bias_ = addParameter("bias", mx::zeros({dims}));
    }
}

mx::array LayerNorm::operator()(const mx::array& x) const {
    std::optional<mx::array> weight, bias;
    if (weight_) weight = **weight_;
    if (bias_) bias = **bias_;
    return mx::fast::layer_norm(x, weight, bias, eps_);
}

GroupNorm::GroupNorm(int groups, int dims, float eps, bool affine) : groups_(groups), dims_(dims), eps_(eps) {
    checkedDims(dims, "GroupNorm");
    // The zero test comes first, so the remainder never divides by zero.
    if (groups <= 0 || dims % groups != 0)
        throw std::invalid_argument("GroupNorm: " + std::to_string(groups) + " groups do not divide " +
                                    std::to_string(dims) + " channels");
    if (affine) {
        weight_ = addParameter("weight", mx::ones({dims}));
        bias_ = addParameter("bias", mx::zeros({dims}));
    }
}

mx::array GroupNorm::operator()(const mx::array& x) const {
    if (x.ndim() < 2 || x.shape(-1) != dims_)
        throw std::invalid_argument("GroupNorm: input " + shapeText(x.shape()) + " does not end in " +
                                    std::to_string(dims_) + " channels");
    std::optional<mx::array> weight, bias;
    // `weight_` and `bias_` are set together, so one test covers both.
    if (weight_) weight = **weight_, bias = **bias_;
    if (auto y = groupNormKernel(x, weight, bias, groups_, eps_, false)) return *y;
    // With 8 groups, [2, 4, 4, 32] becomes [2, 16, 8, 4]; the kept axes make the statistics [2, 1,
    // 8, 1], which broadcast back.
    const mx::Shape shape = x.shape();
    // [batch, positions, groups, channels per group]: statistics over positions and channels.
    mx::array grouped = mx::reshape(mx::astype(x, mx::float32), {shape[0], -1, groups_, dims_ / groups_});
    const mx::array mean = mx::mean(grouped, std::vector<int>{1, 3}, true);
    const mx::array var = mx::var(grouped, std::vector<int>{1, 3}, true);
    mx::array y = mx::multiply(mx::subtract(grouped, mean), mx::rsqrt(mx::add(var, mx::array(eps_))));
    y = mx::astype(mx::reshape(y, shape), x.dtype());
    if (weight_) y = mx::add(mx::multiply(y, **weight_), **bias_);
    return y;
}

mx::array GroupNorm::withSilu(const mx::array& x) const {
    // A misshapen input skips the kernel and reaches `operator()`, which throws.
    if (x.ndim() >= 2 && x.shape(-1) == dims_) {
        std::optional<mx::array> weight, bias;
        if (weight_) weight = **weight_, bias = **bias_;
        if (auto y = groupNormKernel(x, weight, bias, groups_, eps_, true)) return *y;
    }
    const mx::array y = (*this)(x);
    return mx::multiply(y, mx::sigmoid(y));
}

// `mean_` is declared before `var_`, so the size check precedes both arrays.
BatchNorm::BatchNorm(int features, float eps, float momentum)
    : eps_(eps),
      momentum_(momentum),
      mean_(addParameter("running_mean", mx::zeros({checkedDims(features, "BatchNorm")}))),
      var_(addParameter("running_var", mx::ones({features}))) {}

}  // namespace moravel::nn
