#!/usr/bin/env bash
# One Flux2 transformer step (1024 picture tokens of a 512 × 512 picture and 512 prompt tokens;
# the default sizes and FLUX2_BENCH_HEADS heads of 128 (48, the default model's), but one double
# and one single block: each block is the same work, and a full-depth step on the CPU takes
# minutes an iteration) in FLUX2_BENCH_DTYPE (float16, what media jobs use), and one autoencoder
# decode at FLUX2_BENCH_SIDE² pixels (512 by default) in FLUX2_BENCH_VAE_DTYPE (float32 by default:
# PyTorch's float16 convolutions on a CPU without AVX-512 FP16 take minutes for a 64 × 64 decode;
# float16 runs both sides in float16), against the same diffusers modules in the same run, both
# sides on MORAVEL_BENCH_THREADS threads (4). Loading is timed apart; one warm-up run, then
# FLUX2_BENCH_ITERATIONS (3) timed ones. Ratio = PyTorch's median seconds / ours.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/image/image_flux2_step"
[ -x "$program" ] || { echo "flux2: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export MORAVEL_BENCH_THREADS="$threads" OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" \
  MKL_NUM_THREADS="$threads"
dtype="${FLUX2_BENCH_DTYPE:-float16}"
vaeDtype="${FLUX2_BENCH_VAE_DTYPE:-float32}"
iterations="${FLUX2_BENCH_ITERATIONS:-3}"

run() {
  local name="$1"; shift
  local load ours peak ourThreads tload theirs theirThreads
  read -r load ours peak ourThreads < <("$program" "$@")
  read -r tload theirs theirThreads < <("$venv/bin/python" "$here/bench/image/flux2_reference.py" "$@")
  printf '%-30s ours %8.3f s (%s threads, load %.2f s, mlx peak %.0f MiB)   pytorch %8.3f s (%s threads, load %.2f s)   ratio %.2f\n' \
    "$name" "$ours" "$ourThreads" "$load" "$(echo "$peak / 1048576" | bc -l)" "$theirs" "$theirThreads" "$tload" \
    "$(echo "$theirs / $ours" | bc -l)"
}

heads="${FLUX2_BENCH_HEADS:-48}"
side="${FLUX2_BENCH_SIDE:-512}"
echo "flux2 (random weights, median of $iterations warm iterations)"
run "transformer step, ${heads} heads, $dtype" transformer "$heads" 1 1 "$dtype" "$iterations"
run "vae decode ${side}x${side}, $vaeDtype" vae "$side" "$vaeDtype" "$iterations"
