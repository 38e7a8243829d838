#!/usr/bin/env bash
# Seconds per LTX-Video segment at 512 × 320 through the segment pipeline with random weights at
# the 2B model's shapes: encode (prompt and picture), steps and decode, with mlx's peak memory of
# each phase, for segment 0 (from a picture) and segment 1 (from its tail); and the ratio of a
# pipeline step to the bare transformer's evaluation of the same tokens. float32 compute, 8-bit
# transformer projections. LTX_SEGMENT_BLOCKS of the transformer's 28 blocks (2 by default),
# LTX_SEGMENT_STEPS (8), LTX_SEGMENT_ITERATIONS (1, after a warm-up segment). The prompt encoder
# is the benchmark T5 of the real width that scripts/bench writes (MORAVEL_BENCH_T5_MODEL).
# Slow on the CPU: about 35 minutes at 2 blocks on 6 shared cores, most of it the decoder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$here/build/default}"
program="$build/bench/video/video_ltx_segment"
[ -x "$program" ] || { echo "ltx_segment: $program is not built" >&2; exit 1; }
[ -n "${MORAVEL_BENCH_T5_MODEL:-}" ] || { echo "ltx_segment: MORAVEL_BENCH_T5_MODEL is not set" >&2; exit 1; }
blocks="${LTX_SEGMENT_BLOCKS:-2}"
steps="${LTX_SEGMENT_STEPS:-8}"
iterations="${LTX_SEGMENT_ITERATIONS:-1}"
echo "ltx segment (512 x 320, $blocks of 28 blocks, $steps steps, float32, 8-bit projections, random weights)"
"$program" "$blocks" "$steps" 8 "$iterations" "$MORAVEL_BENCH_T5_MODEL"
