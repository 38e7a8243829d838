#!/usr/bin/env bash
# One whole Bonsai picture (512 × 512, 4 steps) with random weights against the same PyTorch
# modules at the same shapes, in the same run. Both sides: float16 text encoder and transformer
# (ours with 4-bit packed text-encoder weights, PyTorch's dense), the autoencoder in the dtype of
# the folder's weights (float32; BONSAI_BENCH_DECODE_DTYPE), MORAVEL_BENCH_THREADS threads (4),
# one warm-up picture, then BONSAI_BENCH_ITERATIONS (3) timed ones, model loading timed apart and
# left out. Shapes: a text encoder of BONSAI_BENCH_TEXT_LAYERS layers (27, the layers the
# pipeline runs) and BONSAI_BENCH_TEXT_WIDTH (Qwen3-4B's 2560 shipped; 640 by default); a
# transformer with BONSAI_BENCH_HEADS heads of 128 (24 shipped, 4 by default) and
# BONSAI_BENCH_DOUBLE / BONSAI_BENCH_SINGLE blocks (1 / 1 by default; every block is the same
# work). The defaults are reduced because at the shipped shapes four timed pictures on mlx's CPU
# backend take far more than an hour. Ratio = PyTorch's median seconds / ours.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/image/image_bonsai_picture"
[ -x "$program" ] || { echo "bonsai: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export MORAVEL_BENCH_THREADS="$threads" OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" \
  MKL_NUM_THREADS="$threads"

heads="${BONSAI_BENCH_HEADS:-4}"
doubles="${BONSAI_BENCH_DOUBLE:-1}"
singles="${BONSAI_BENCH_SINGLE:-1}"
layers="${BONSAI_BENCH_TEXT_LAYERS:-27}"
width="${BONSAI_BENCH_TEXT_WIDTH:-640}"
iterations="${BONSAI_BENCH_ITERATIONS:-3}"
decode="${BONSAI_BENCH_DECODE_DTYPE:-float32}"

read -r total text denoise decoded load peak prompt ourThreads < <("$program" "$heads" "$doubles" "$singles" \
  "$layers" "$width" "$iterations")
read -r theirs ptext psteps pdecode pload theirThreads < <("$venv/bin/python" "$here/bench/image/bonsai_reference.py" \
  "$heads" "$doubles" "$singles" "$layers" "$width" "$prompt" "$iterations" "$decode")
ratio() { echo "$1 / $2" | bc -l; }
echo "bonsai picture 512x512, 4 steps (random weights; ${heads} heads, ${doubles}+${singles} blocks, ${layers} text layers of $width, prompt $prompt; float16, decode $decode; median of $iterations warm pictures)"
printf '  ours    %8.3f s (text %.3f, 4 steps %.3f, decode %.3f; %s threads; loads %.2f s apart)   mlx peak %.1f MiB\n' \
  "$total" "$text" "$denoise" "$decoded" "$ourThreads" "$load" "$(echo "$peak / 1048576" | bc -l)"
printf '  pytorch %8.3f s (text %.3f, 4 steps %.3f, decode %.3f; %s threads; loads %.2f s apart)\n' \
  "$theirs" "$ptext" "$psteps" "$pdecode" "$theirThreads" "$pload"
printf '  ratio %.2f (text %.2f, 4 steps %.2f, decode %.2f)\n' "$(ratio "$theirs" "$total")" \
  "$(ratio "$ptext" "$text")" "$(ratio "$psteps" "$denoise")" "$(ratio "$pdecode" "$decoded")"
