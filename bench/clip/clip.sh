#!/usr/bin/env bash
# The picture check at the shipped ViT-B/32 shapes with random weights against transformers'
# CLIPModel in the same run (float32, CPU, MORAVEL_BENCH_THREADS threads, 4 by default; medians
# of warm runs). Ratio = PyTorch seconds / ours. Then the check's share of a 512 × 512 drawing
# job: one classification of a 512² result against the Bonsai bench picture when it is built.
# With MORAVEL_CLIP_DIR set to a folder of the pinned real files, also runs the real-weights test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/clip/clip_classify"
[ -x "$program" ] || { echo "clip: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
iterations="${CLIP_BENCH_ITERATIONS:-10}"
# The label table's prompt count and a typical prompt's length in tokens.
prompts=45
length=12

run() {
  local name="$1"; shift
  local ours theirs
  ours="$("$program" "$@")"
  theirs="$("$venv/bin/python" "$here/bench/clip/clip_reference.py" "$@")"
  printf '%-34s ours %8.4f s   pytorch %8.4f s   ratio %.2f\n' "$name" "$ours" "$theirs" \
    "$(echo "$theirs / $ours" | bc -l)"
  last="$ours"
}

echo "picture check, CLIP ViT-B/32 ($threads threads, float32, random weights)"
run "classify 224x224" picture 224 "$prompts" "$iterations"
run "classify 512x512 (a drawn result)" picture 512 "$prompts" "$iterations"
check="$last"
run "prompt embeddings at load ($prompts)" prompts "$prompts" "$length" "$iterations"

bonsai="$build/bench/image/image_bonsai_picture"
if [ -x "$bonsai" ]; then
  read -r total _ < <("$bonsai" "${BONSAI_BENCH_HEADS:-4}" "${BONSAI_BENCH_DOUBLE:-1}" "${BONSAI_BENCH_SINGLE:-1}" \
    "${BONSAI_BENCH_TEXT_LAYERS:-27}" "${BONSAI_BENCH_TEXT_WIDTH:-640}")
  printf 'result check share of a 512x512 Bonsai bench picture (%.3f s): %.1f %%\n' "$total" \
    "$(echo "100 * $check / ($total + $check)" | bc -l)"
fi

if [ -n "${MORAVEL_CLIP_DIR:-}" ]; then
  "$build/tests/clip/clip_tests" --gtest_filter='ClipRealWeights.*'
else
  echo "clip real weights: skipped, MORAVEL_CLIP_DIR is not set (the pinned files come only from the model hub, which this machine cannot reach)"
fi
