#!/usr/bin/env bash
# The Lance generation pass of one sampling step at the shipped shapes (512 × 512 edit: 1,024
# latent tokens over a 1,120-token cached prefix, 36 layers of width 2048) with random int8 weights
# and bfloat16 activations, against the sum of its matrix products timed alone at the same shapes
# in the same run and threads (ratio = pass / products; the goal is at most 1.2).
#   LANCE_BENCH_RUNS (3) timed runs after a warm-up; LANCE_BENCH_LAYERS (36) for quicker looks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/lance/lance_generation_pass"
[ -x "$program" ] || { echo "lance_generation: $program is not built" >&2; exit 1; }
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
runs="${LANCE_BENCH_RUNS:-3}"
layers="${LANCE_BENCH_LAYERS:-36}"

read -r ours products ratio peak < <("$program" "$runs" "$layers")
echo "lance generation pass, 1024 latent tokens over a 1120-token prefix, $layers layers (int8, bfloat16; $threads threads; median of $runs)"
printf '  pass %8.2f s   its matrix products alone %8.2f s   ratio %.2f (goal <= 1.2)   mlx peak %.0f MiB\n' \
  "$ours" "$products" "$ratio" "$(echo "$peak / 1048576" | bc -l)"
echo "  machine load after the run:$(uptime | sed 's/.*load average//')"
