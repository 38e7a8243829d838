#!/usr/bin/env bash
# One Lance picture edit at the shipped shapes with random weights loaded as int8 (512², 12 steps):
# the time split into loading, prompt prefill, steps and decode, each step's seconds and mlx's peak.
# The model folder (about 13 GB of bfloat16 weights, written once a tensor at a time) is kept in the
# dependency cache and reused. The towers run one half at a time, as the host runs them when less
# than 14.8 GB is free; LANCE_EDIT_RESIDENCY=resident loads everything first, timed apart.
#   LANCE_EDIT_SIDE (512), LANCE_EDIT_STEPS (12)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/lance/lance_edit"
[ -x "$program" ] || { echo "lance_edit: $program is not built" >&2; exit 1; }
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
side="${LANCE_EDIT_SIDE:-512}"
steps="${LANCE_EDIT_STEPS:-12}"
residency="${LANCE_EDIT_RESIDENCY:-oneHalfAtATime}"

cache="${MORAVEL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/moravel-deps}"
folder="$cache/bench-lance-shape-1"
if [ ! -e "$folder/.ok" ]; then
  echo "lance_edit: writing the shipped-shape model folder" >&2
  rm -rf "$folder"
  mkdir -p "$folder"
  "$program" write "$folder"
  touch "$folder/.ok"
fi

read -r _ preload _ load _ prefill _ stepsSeconds _ decode _ total _ peak _ tokens < <(
  "$program" run "$folder" "$side" "$steps" "$residency" | tee "${MORAVEL_BENCH_SCRATCH:-/tmp}/lance_edit.out" | head -1)
perStep="$(sed -n 2p "${MORAVEL_BENCH_SCRATCH:-/tmp}/lance_edit.out" | cut -d' ' -f2-)"
echo "lance edit ${side}x${side}, $steps steps, int8 towers, $residency ($threads threads; $tokens prompt tokens)"
printf '  load %.2f s   prefill %.2f s   steps %.2f s (%.2f s a step)   decode %.2f s   total %.2f s   mlx peak %.0f MiB\n' \
  "$(echo "$preload + $load" | bc -l)" "$prefill" "$stepsSeconds" "$(echo "$stepsSeconds / $steps" | bc -l)" \
  "$decode" "$total" "$(echo "$peak / 1048576" | bc -l)"
echo "  each step (s): $perStep"
echo "  machine load after the run:$(uptime | sed 's/.*load average//')"
