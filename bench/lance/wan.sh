#!/usr/bin/env bash
# The Wan autoencoder's decode at the shipped widths with random weights, float32 on the CPU,
# against diffusers' AutoencoderKLWan (untiled, its default) on the same latents' shape in the same
# run and threads (ratio = PyTorch seconds / ours), then mlx's peak memory of our decode as the
# picture grows: "tiled" is the decode as shipped (spatial stage in tiles, the temporal up blocks per
# block of 8 × 8 tiles), "oneband" runs the temporal up blocks on the whole picture at once.
#   WAN_BENCH_PARTS ("ratio memory") picks the parts. WAN_BENCH_SIDE (512), WAN_BENCH_FRAMES (3
#   latent frames: 9 frames) and WAN_BENCH_ITERATIONS (1 timed after one warm decode; 0: one cold
#   decode each, for a loaded machine) set the timed decode; WAN_BENCH_MEMORY_SIDES ("512 1024"),
#   WAN_BENCH_MEMORY_FRAMES (1, as a drawing decodes), WAN_BENCH_MEMORY_MODES ("tiled oneband")
#   and WAN_BENCH_MEMORY_BASE (256: shipped) the memory runs, one cold decode each, ours alone.
# On a CPU the defaults take hours (a 512 × 512 decode of one latent frame at decoder base 64 took
# minutes on a loaded 8-core machine); WAN_BENCH_SIDE=128 and WAN_BENCH_MEMORY_BASE=64 give the
# ratio and the memory figures in well under an hour. 512 × 512 is one temporal block, so there
# "tiled" and "oneband" are the same decode.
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
mib() { echo "$1 / 1048576" | bc -l; }

load() { uptime | sed 's/.*load average: //'; }
parts="${WAN_BENCH_PARTS:-ratio memory}"

if [[ " $parts " == *" ratio "* ]]; then
  echo "wan decode, ${side}x${side}, $frames latent frames (float32, random weights, shipped widths, iterations $iterations)"
  echo "  load before: $(load)"
  read -r ours peak weights ours_threads < <("$program" "$side" "$frames" "$iterations")
  printf '  ours    %8.2f s (%s threads)   mlx peak %.0f MiB (weights %.0f MiB)   load %s\n' "$ours" "$ours_threads" \
    "$(mib "$peak")" "$(mib "$weights")" "$(load)"
  read -r theirs theirs_threads < <("$venv/bin/python" "$here/bench/lance/wan_reference.py" "$side" "$frames" "$iterations")
  printf '  pytorch %8.2f s (%s threads)   load %s\n' "$theirs" "$theirs_threads" "$(load)"
  printf '  ratio (pytorch / ours) %.2f\n' "$(echo "$theirs / $ours" | bc -l)"
fi
[[ " $parts " == *" memory "* ]] || exit 0

base="${WAN_BENCH_MEMORY_BASE:-256}"
memory_frames="${WAN_BENCH_MEMORY_FRAMES:-1}"
for s in ${WAN_BENCH_MEMORY_SIDES:-512 1024}; do
  for mode in ${WAN_BENCH_MEMORY_MODES:-tiled oneband}; do
    read -r seconds peak weights ours_threads < <("$program" "$s" "$memory_frames" 0 "$base" "$mode")
    printf '%-36s %-8s ours %8.2f s (cold)   mlx peak %.0f MiB, of it weights %.0f MiB (decoder base %s; load %s)\n' \
      "${s}x${s}, $memory_frames latent frame(s)" "$mode" "$seconds" "$(mib "$peak")" "$(mib "$weights")" "$base" "$(load)"
  done
done
