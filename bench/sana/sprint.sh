#!/usr/bin/env bash
# One 1024 x 1024 two-step SANA-Sprint picture (transformer passes and the DC-AE decode; the
# prompt encoder is benchmarked by gemma2.sh) at the shipped shapes (SPRINT_BENCH_LAYERS of the
# transformer's 20 layers, all by default), float32, random weights, warm, the median of the
# timed runs, whole and per module (the transformer passes, the decode); against the diffusers
# modules at the same shapes and threads in the same run.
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

read -r theirs theirPasses theirDecode < <("$venv/bin/python" "$here/bench/sana/sprint_reference.py" "$layers" "$iterations")
read -r tiled _ tiledDecode tiledPeak < <("$program" "$layers" "$iterations" 20)
read -r ours ourPasses ourDecode peak < <("$program" "$layers" "$iterations")

ratio() { echo "$2 / $1" | bc -l; }
echo "sana-sprint 1024x1024, 2 steps ($layers transformer layers, float32, $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  picture      ours %8.2f s   diffusers %8.2f s   ratio %.2f   mlx peak %.0f MB\n' "$ours" "$theirs" \
  "$(ratio "$ours" "$theirs")" "$(echo "$peak / 1000000" | bc -l)"
printf '  transformer  ours %8.2f s   diffusers %8.2f s   ratio %.2f\n' "$ourPasses" "$theirPasses" \
  "$(ratio "$ourPasses" "$theirPasses")"
printf '  decoder      ours %8.2f s   diffusers %8.2f s   ratio %.2f\n' "$ourDecode" "$theirDecode" \
  "$(ratio "$ourDecode" "$theirDecode")"
printf '  tiles of 20  ours %8.2f s (decode %.2f s)   ratio %.2f   mlx peak %.0f MB\n' "$tiled" "$tiledDecode" \
  "$(ratio "$tiled" "$theirs")" "$(echo "$tiledPeak / 1000000" | bc -l)"
