#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <optional>

// The Lance engine's flow-matching sampler: the shifted time schedule, classifier-free guidance
// with a per-token norm limit, and the Euler then two-step Adams–Bashforth update.
namespace moravel::lance::LanceSampling {

namespace mx = mlx::core;

// float32 [steps + 1]: σ = s·t / (1 + (s − 1)·t) over t from 1 down to 0.
mx::array timestepSchedule(int steps, float shift);

// v_u + g·(v_c − v_u), scaled per latent token (over the last axis) so that it is never longer
// than v_c.
mx::array guidedVelocity(const mx::array& vCond, const mx::array& vUncond, float guidanceScale);

// float32 standard normal noise [1, 1, gridH, gridW, channels] under the seed's key split once
// (the second key).
mx::array seededNoise(std::uint64_t seed, int gridH, int gridW, int channels);

// The update of one step: Euler at the first, then Adams–Bashforth for uneven steps with the
// previous step's velocity and size.
class Solver {
public:
    // x − dt·v at the first step, x − dt·((1 + 1/2r)·v − (1/2r)·v_prev) with r = dt_prev / dt
    // later. dt is a float32 scalar array.
    mx::array step(const mx::array& x, const mx::array& v, const mx::array& dt);

private:
    std::optional<mx::array> previousVelocity_;
    std::optional<mx::array> previousDt_;
};

}  // namespace moravel::lance::LanceSampling
