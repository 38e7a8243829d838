#!/usr/bin/env bash
# One 1024 x 1024 two-step SANA-Sprint picture (transformer passes and the DC-AE decode; the
# prompt encoder is benchmarked by gemma2.sh) at the shipped shapes (SPRINT_BENCH_LAYERS of the
# transformer's 20 layers, all by default), float32, random weights, warm, the median of the
# timed runs; against the diffusers modules at the same shapes and threads in the same run.
# Ratio = reference seconds / ours (above 1: ours is faster). Also ours with the host's 20-cell
# tiled decode, and mlx's peak memory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/sana/sana_sprint_draw"
[ -x "$program" ] || { echo "sprint: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
layers="${SPRINT_BENCH_LAYERS:-20}"
iterations="${SPRINT_BENCH_ITERATIONS:-1}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"

theirs="$("$venv/bin/python" "$here/bench/sana/sprint_reference.py" "$layers" "$iterations")"
read -r tiled tiledPeak < <("$program" "$layers" "$iterations" 20)
read -r ours peak < <("$program" "$layers" "$iterations")

echo "sana-sprint 1024x1024, 2 steps ($layers transformer layers, float32, $threads threads)"
printf '  ours %8.2f s   diffusers %8.2f s   ratio %.2f   mlx peak %.0f MB\n' "$ours" "$theirs" \
  "$(echo "$theirs / $ours" | bc -l)" "$(echo "$peak / 1000000" | bc -l)"
printf '  ours, tiles of 20 %8.2f s   ratio %.2f   mlx peak %.0f MB\n' "$tiled" \
  "$(echo "$theirs / $tiled" | bc -l)" "$(echo "$tiledPeak / 1000000" | bc -l)"
