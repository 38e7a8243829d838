#!/usr/bin/env bash
# One Flux2 transformer step (1024 picture tokens of a 512 × 512 picture and 512 prompt tokens;
# the default sizes but FLUX2_BENCH_HEADS heads of 128 (48 by default) and one double and one
# single block) and one autoencoder decode at FLUX2_BENCH_SIDE² pixels (512 by default), float32
# on the CPU, against the same diffusers modules in the same run. Ratio = PyTorch seconds / ours.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/image/image_flux2_step"
[ -x "$program" ] || { echo "flux2: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"

run() {
  local name="$1"; shift
  local ours theirs
  ours="$("$program" "$@")"
  theirs="$("$venv/bin/python" "$here/bench/image/flux2_reference.py" "$@")"
  printf '%-26s ours %8.3f s   pytorch %8.3f s   ratio %.2f\n' "$name" "$ours" "$theirs" \
    "$(echo "$theirs / $ours" | bc -l)"
}

echo "flux2 ($threads threads, float32, random weights)"
heads="${FLUX2_BENCH_HEADS:-48}"
side="${FLUX2_BENCH_SIDE:-512}"
run "transformer step, ${heads} heads" transformer "$heads" 1 1
run "vae decode ${side}x${side}" vae "$side"
