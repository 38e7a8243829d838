#!/usr/bin/env bash
# The Qwen vision tower on one 672 × 672 picture at the shipped widths (32 blocks of 1280, 16
# heads, output 2048), float32 on the CPU with random weights, against transformers' Qwen2.5-VL
# vision model in the same run and threads. Warm, median of QWEN_VISION_BENCH_RUNS runs (3).
# Ratio = PyTorch seconds / ours.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/lance/lance_qwen_vision_tower"
[ -x "$program" ] || { echo "qwen_vision: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
runs="${QWEN_VISION_BENCH_RUNS:-3}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"

read -r ours peak < <("$program" "$runs")
theirs="$("$venv/bin/python" "$here/bench/lance/qwen_vision_reference.py" "$runs")"
echo "qwen vision tower, 672x672 picture (2304 patches, 576 tokens; $threads threads, float32, random weights)"
printf '  ours %8.3f s   mlx peak %.1f MiB   pytorch %8.3f s   ratio %.2f\n' "$ours" \
  "$(echo "$peak / 1048576" | bc -l)" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
