#!/usr/bin/env bash
# One LTX-Video transformer step at 768 × 512 × 97 frames (13 × 16 × 24 = 4,992 latent tokens, a
# 128-token caption) at the 2B model's widths with random weights, LTX_BENCH_BLOCKS blocks (1 by
# default; a whole step is 28 of them), against the sum of its matrix products and attention timed
# alone (goal ≤ 1.2) and against diffusers' LTXVideoTransformer3DModel in the same run; and one
# decode of LTX_BENCH_VAE latent frames (4 of 4 × 6 by default: 25 frames of 128 × 192; "4 10 16"
# gives 320 × 512) by the decoder at LTX-Video's widths against diffusers' decoder, with our peak
# memory. float32 on the CPU, MORAVEL_BENCH_THREADS threads (4).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/video/video_ltx_step"
[ -x "$program" ] || { echo "ltx: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
blocks="${LTX_BENCH_BLOCKS:-1}"
iterations="${LTX_BENCH_ITERATIONS:-2}"
read -r frames rows columns <<<"${LTX_BENCH_VAE:-4 4 6}"

echo "ltx ($threads threads, float32, random weights)"
read -r step parts < <("$program" transformer "$blocks" 13 16 24 "$iterations")
theirs="$("$venv/bin/python" "$here/bench/video/ltx_reference.py" transformer "$blocks" 13 16 24 "$iterations")"
printf 'transformer step, %d block(s), 4992 tokens: ours %.2f s, products and attention alone %.2f s (ratio %.2f), pytorch %.2f s (ratio %.2f)\n' \
  "$blocks" "$step" "$parts" "$(echo "$step / $parts" | bc -l)" "$theirs" "$(echo "$theirs / $step" | bc -l)"

ours="$("$program" vae "$frames" "$rows" "$columns")"
theirs="$("$venv/bin/python" "$here/bench/video/ltx_reference.py" vae "$frames" "$rows" "$columns")"
printf 'decoder, %d latent frames of %d x %d: ours %.2f s, pytorch %.2f s (ratio %.2f)\n' \
  "$frames" "$rows" "$columns" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
