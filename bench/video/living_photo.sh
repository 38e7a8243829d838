#!/usr/bin/env bash
# The living photo's two costs. The depth model on one 518 × 392 picture at the shipped Small
# shapes (random weights written by the PyTorch side, loaded by both) against transformers in
# the same run, warm, the median of several runs, float32, MORAVEL_BENCH_THREADS threads (4);
# ratio = PyTorch seconds / ours. Then the warp of 90 frames at 1280 × 960 against the
# encoder's time for the same frames (the warp should cost well under the encoding).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/video/video_living_photo"
[ -x "$program" ] || { echo "living_photo: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
if [ -n "${MORAVEL_BENCH_SCRATCH:-}" ]; then
  scratch="$MORAVEL_BENCH_SCRATCH"
else
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
fi
folder="$scratch/depth-anything-small-random"
iterations=5

theirs="$("$venv/bin/python" "$here/bench/video/depth_reference.py" "$folder" "$iterations")"
ours="$("$program" depth "$folder" "$iterations" "$threads")"
echo "living photo ($threads threads, float32, random weights)"
printf '%-34s ours %8.3f s   pytorch %8.3f s   ratio %.2f\n' "depth 518x392 (load apart)" "$ours" "$theirs" \
  "$(echo "$theirs / $ours" | bc -l)"
read -r warp encode codec < <("$program" warp "$scratch/warp.mp4" "$threads")
printf '%-34s warp %8.3f s   %s encode %8.3f s   warp/encode %.2f\n' "90 frames 1280x960" "$warp" "$codec" \
  "$encode" "$(echo "$warp / $encode" | bc -l)"
