/*
 * Turns noise into a latent by small moves along a velocity: the schedule gives the times,
 * guidance merges two velocities into one, and the solver applies it. The solver carries the last
 * velocity and step size from call to call and never clears them, so each run needs a new object
 * and its steps in order.
 */
#include "lance/lance_sampling.h"

namespace moravel::lance::LanceSampling {

mx::array timestepSchedule(int steps, float shift) {
    const mx::array t = mx::linspace(1.0, 0.0, steps + 1, mx::float32);
    const mx::array s(shift);
    // Shift 3 with 2 steps turns t = 1, 0.5, 0 into 1, 0.75, 0; the ends stay put.
    return mx::divide(mx::multiply(s, t), mx::add(mx::array(1.0f), mx::multiply(mx::array(shift - 1.0f), t)));
}

mx::array guidedVelocity(const mx::array& vCond, const mx::array& vUncond, float guidanceScale) {
    // Constants take the velocities' type, so guidance does not widen them.
    const mx::Dtype type = vCond.dtype();
    const mx::array guided =
        mx::add(vUncond, mx::multiply(mx::array(guidanceScale, type), mx::subtract(vCond, vUncond)));
    const mx::array condNorm = mx::sqrt(mx::sum(mx::square(vCond), -1, true));
    const mx::array guidedNorm = mx::sqrt(mx::sum(mx::square(guided), -1, true));
    // The clip only shortens: norms 2 and 4 scale by about 0.5, while norms 4 and 2 leave the
    // guided vector unchanged.
    const mx::array scale = mx::clip(mx::divide(condNorm, mx::add(guidedNorm, mx::array(1e-8f, type))),
                                     mx::array(0.0f, type), mx::array(1.0f, type));
    return mx::multiply(guided, scale);
}

mx::array seededNoise(std::uint64_t seed, int gridH, int gridW, int channels) {
    const auto keys = mx::random::split(mx::random::key(seed));
    return mx::random::normal({1, 1, gridH, gridW, channels}, mx::float32, keys.second);
}

mx::array Solver::step(const mx::array& x, const mx::array& v, const mx::array& dt) {
    mx::array next = x;
    if (!previousVelocity_) {
        next = mx::subtract(x, mx::multiply(dt, v));
    } else {
        // A previous size of 0.1 and a dt of 0.2 give r = 0.5 and half = 1, so the velocity used
        // is 2·v − v_prev.
        const mx::array half = mx::divide(mx::array(0.5f), mx::divide(*previousDt_, dt));  // 1 / 2r
        const mx::array combined = mx::subtract(mx::multiply(mx::add(mx::array(1.0f), half), v),
                                                mx::multiply(half, *previousVelocity_));
        next = mx::subtract(x, mx::multiply(dt, combined));
    }
    previousVelocity_ = v;
    previousDt_ = dt;
    return next;
}

}  // namespace moravel::lance::LanceSampling
