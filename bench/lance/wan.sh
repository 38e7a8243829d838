#!/usr/bin/env bash
# The Wan autoencoder's decode at the shipped widths with random weights, float32 on the CPU,
# against diffusers' AutoencoderKLWan on the same shapes in the same run (ratio = PyTorch seconds /
# ours), then mlx's peak memory of our tiled decode as the picture grows.
#   WAN_BENCH_SIDE (512) and WAN_BENCH_FRAMES (3 latent frames: 9 frames) set the timed decode;
#   WAN_BENCH_MEMORY_SIDES ("512 1024") and WAN_BENCH_MEMORY_BASE (256: shipped) the memory runs,
#   one cold decode each.
# A full-width decode of 9 frames at 512² takes the better part of an hour on a CPU; smaller
# settings give the ratio in minutes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/lance/lance_wan_decode"
[ -x "$program" ] || { echo "wan: $program is not built" >&2; exit 1; }
venv="$(bash "$here/tests/image/reference/reference_venv.sh")"
threads="${MORAVEL_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
side="${WAN_BENCH_SIDE:-512}"
frames="${WAN_BENCH_FRAMES:-3}"
iterations="${WAN_BENCH_ITERATIONS:-1}"

echo "wan decode ($threads threads, float32, random weights, shipped widths)"
read -r ours peak weights < <("$program" "$side" "$frames" "$iterations")
theirs="$("$venv/bin/python" "$here/bench/lance/wan_reference.py" "$side" "$frames" "$iterations")"
printf '%-34s ours %9.2f s   pytorch %9.2f s   ratio %.2f   mlx peak %.0f MiB (weights %.0f MiB)\n' \
  "${side}x${side}, $frames latent frames" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)" \
  "$(echo "$peak / 1048576" | bc -l)" "$(echo "$weights / 1048576" | bc -l)"

base="${WAN_BENCH_MEMORY_BASE:-256}"
for s in ${WAN_BENCH_MEMORY_SIDES:-512 1024}; do
  for mode in tiled untiled; do
    read -r seconds peak weights < <("$program" "$s" 1 0 "$base" "$mode")
    printf '%-34s %-8s ours %9.2f s   mlx peak %.0f MiB, of it weights %.0f MiB (decoder base %s)\n' \
      "${s}x${s}, 1 latent frame" "$mode" "$seconds" "$(echo "$peak / 1048576" | bc -l)" \
      "$(echo "$weights / 1048576" | bc -l)" "$base"
  done
done
