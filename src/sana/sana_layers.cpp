#include "sana/sana_layers.h"

#include <mlx/fast.h>

#include "nn/convolution.h"
#include "nn/float32_product.h"
#include "nn/linear.h"
#include "runtime/cancellation.h"

namespace moravel::sana {

AffineRMSNorm::AffineRMSNorm(int dims, bool bias, float eps)
    : weight_(addParameter("weight", mx::ones({dims}))), eps_(eps) {
    if (bias) bias_ = addParameter("bias", mx::zeros({dims}));
}

mx::array AffineRMSNorm::operator()(const mx::array& x) const {
    mx::array y = mx::fast::rms_norm(x, mx::astype(*weight_, x.dtype()), eps_);
    if (bias_) y = mx::add(y, mx::astype(**bias_, x.dtype()));
    return y;
}

GLUMBConv::GLUMBConv(int channels, int hidden, bool norm, bool residual)
    : convInverted_(addChild<nn::UnaryLayer>("conv_inverted", std::make_shared<nn::Linear>(channels, 2 * hidden))),
      convDepth_(addChild<nn::UnaryLayer>(
          "conv_depth", std::make_shared<nn::Conv2d>(2 * hidden, 2 * hidden, 3,
                                                     nn::Conv2d::Options{.padding = {1, 1}, .groups = 2 * hidden}))),
      convPoint_(addChild<nn::UnaryLayer>("conv_point", std::make_shared<nn::Linear>(hidden, channels, false))),
      residual_(residual) {
    if (norm) norm_ = addChild("norm", std::make_shared<AffineRMSNorm>(channels, true, 1e-5f));
}

mx::array GLUMBConv::operator()(const mx::array& x) const {
    mx::array y = convInverted_(x);
    y = convDepth_(mx::multiply(y, mx::sigmoid(y)));
    const auto halves = mx::split(y, 2, -1);
    y = convPoint_(mx::multiply(halves[0], mx::multiply(halves[1], mx::sigmoid(halves[1]))));
    if (norm_) y = (**norm_)(y);
    if (residual_) y = mx::add(y, x);
    return y;
}

mx::array reluLinearAttention(const mx::array& q, const mx::array& k, const mx::array& v) {
    const mx::array rq = mx::maximum(mx::astype(q, mx::float32), mx::array(0.0f));
    const mx::array rk = mx::maximum(mx::astype(k, mx::float32), mx::array(0.0f));
    const mx::array fv = mx::astype(v, mx::float32);
    const std::vector<int> swapLast{0, 1, 3, 2};
    const mx::array kv = mx::matmul(mx::transpose(rk, swapLast), fv);
    const mx::array numerator = mx::matmul(rq, kv);
    const mx::array ksum = mx::sum(rk, 2, true);
    const mx::array denominator = mx::matmul(rq, mx::transpose(ksum, swapLast));
    return mx::divide(numerator, mx::add(denominator, mx::array(1e-15f)));
}

void pollCancellation(const std::function<bool()>& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

}  // namespace moravel::sana
