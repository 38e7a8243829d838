#!/usr/bin/env bash
# Prefill of the SANA Gemma-2 text encoder: a 300-token prompt at Gemma-2 2B's layer shapes
# (GEMMA2_BENCH_LAYERS of its 26 layers, 4 by default; every layer costs the same), float32,
# random weights, warm, the median of several runs. Against transformers' Gemma2Model (eager
# attention, the same shapes and threads) and llama.cpp's prompt processing (llama-bench) of a
# gemma2 GGUF of the same shape in float32, both in the same run. Ratio = ours / reference.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/sana/sana_gemma2_encoder"
[ -x "$program" ] || { echo "gemma2: $program is not built" >&2; exit 1; }
[ -n "${MORAVEL_LLAMA_PREFIX:-}" ] || source "$(bash "$here/scripts/bootstrap")"
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
layers="${GEMMA2_BENCH_LAYERS:-4}"
tokens=300
iterations="${GEMMA2_BENCH_ITERATIONS:-3}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
scratch="${MORAVEL_BENCH_SCRATCH:-$(mktemp -d)}"
gguf="$scratch/gemma2-shape-$layers-f32.gguf"

ours="$("$program" encode "$layers" "$tokens" "$iterations")"
theirs="$("$venv/bin/python" "$here/bench/sana/gemma2_reference.py" "$layers" "$tokens" "$iterations")"
"$program" gguf "$gguf" "$layers"
llama="$("$MORAVEL_LLAMA_PREFIX/bin/llama-bench" -m "$gguf" -p "$tokens" -n 0 -t "$threads" -r "$iterations" -o csv \
  2>/dev/null | tail -1 | awk -F, '{gsub(/"/, "", $0); print $(NF-1)}')"
rm -f "$gguf"

echo "gemma2 text encoder prefill ($tokens tokens, $layers layers of Gemma-2 2B, float32, $threads threads)"
printf '  ours %8.1f t/s   transformers %8.1f t/s   ratio %.2f\n' "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
printf '  ours %8.1f t/s   llama.cpp    %8.1f t/s   ratio %.2f\n' "$ours" "$llama" "$(echo "$ours / $llama" | bc -l)"
