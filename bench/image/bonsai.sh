#!/usr/bin/env bash
# One whole Bonsai picture (512 × 512, 4 steps) with random weights against the sum of the
# PyTorch modules' times at the same shapes, in the same run. Text encoder: a Qwen3 of
# BONSAI_BENCH_TEXT_LAYERS layers (27, the layers the pipeline runs) and BONSAI_BENCH_TEXT_WIDTH
# (Qwen3-4B's 2560 for the shipped shapes; 640 by default); transformer with BONSAI_BENCH_HEADS
# heads of 128 (24 shipped, 4 by default) and BONSAI_BENCH_DOUBLE / BONSAI_BENCH_SINGLE blocks
# (1 / 1). The defaults keep a run on mlx's CPU backend, whose quantized matmul is a plain loop, to
# minutes. Ratio = PyTorch seconds / ours; ours includes reading every model from disk, theirs
# only the forward passes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/image/image_bonsai_picture"
[ -x "$program" ] || { echo "bonsai: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"

heads="${BONSAI_BENCH_HEADS:-4}"
doubles="${BONSAI_BENCH_DOUBLE:-1}"
singles="${BONSAI_BENCH_SINGLE:-1}"
layers="${BONSAI_BENCH_TEXT_LAYERS:-27}"
width="${BONSAI_BENCH_TEXT_WIDTH:-640}"

read -r total text denoise decode peak prompt < <("$program" "$heads" "$doubles" "$singles" "$layers" "$width")
read -r theirs ptext psteps pdecode < <("$venv/bin/python" "$here/bench/image/bonsai_reference.py" "$heads" \
  "$doubles" "$singles" "$layers" "$width" "$prompt")
echo "bonsai picture 512x512, 4 steps ($threads threads, random weights; ${heads} heads, ${doubles}+${singles} blocks, ${layers} text layers of $width, prompt $prompt)"
printf '  ours %8.3f s (text %.3f, denoise %.3f, decode %.3f)   mlx peak %.1f MiB\n' "$total" "$text" "$denoise" \
  "$decode" "$(echo "$peak / 1048576" | bc -l)"
printf '  pytorch modules %8.3f s (text %.3f, 4 steps %.3f, decode %.3f)   ratio %.2f\n' "$theirs" "$ptext" \
  "$psteps" "$pdecode" "$(echo "$theirs / $total" | bc -l)"
