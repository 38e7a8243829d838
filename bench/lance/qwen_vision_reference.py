"""Times transformers' Qwen2.5-VL vision model on the CPU at the shapes of
lance_qwen_vision_tower (one 672 × 672 picture, shipped widths, float32, random weights): one
warm-up run, then the median of the runs.

    python qwen_vision_reference.py RUNS
"""
import os
import statistics
import sys
import time

import torch
from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLVisionConfig
from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VisionTransformerPretrainedModel

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))


def main():
    runs = max(1, int(sys.argv[1]) if len(sys.argv) > 1 else 5)
    config = Qwen2_5_VLVisionConfig(depth=32, hidden_size=1280, intermediate_size=3420, num_heads=16,
                                    in_channels=3, out_hidden_size=2048, patch_size=14, temporal_patch_size=2,
                                    spatial_merge_size=2, window_size=112, fullatt_block_indexes=[7, 15, 23, 31],
                                    hidden_act="silu")
    config._attn_implementation = "sdpa"
    model = Qwen2_5_VisionTransformerPretrainedModel(config).eval()
    pixels = torch.randn(2304, 1176)
    grid = torch.tensor([[1, 48, 48]])
    model(pixels, grid_thw=grid)
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        tokens = model(pixels, grid_thw=grid).pooler_output
        seconds.append(time.perf_counter() - start)
        assert tokens.shape == (576, 2048)
    print(f"{statistics.median(seconds):.4f}")


main()
