"""The transformers Depth Anything V2 model at the shipped Small shapes with random weights:
writes it as a model folder (the benchmark's own C++ program loads the same files), then times
warm runs on one 518 × 392 picture on the CPU in float32.

    python depth_reference.py FOLDER ITERATIONS      prints the median seconds of one run
"""
import os
import statistics
import sys
import time

import torch
from transformers import DepthAnythingConfig, DepthAnythingForDepthEstimation

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))
torch.manual_seed(0)

folder, iterations = sys.argv[1], int(sys.argv[2])
if not os.path.exists(os.path.join(folder, "model.safetensors")):
    config = DepthAnythingConfig(
        backbone_config={"model_type": "dinov2", "hidden_size": 384, "num_attention_heads": 6,
                         "image_size": 518, "patch_size": 14, "out_indices": [3, 6, 9, 12],
                         "reshape_hidden_states": False},
        reassemble_hidden_size=384, neck_hidden_sizes=[48, 96, 192, 384], fusion_hidden_size=64,
        head_hidden_size=32, reassemble_factors=[4, 2, 1, 0.5], depth_estimation_type="relative")
    DepthAnythingForDepthEstimation(config).eval().save_pretrained(folder, safe_serialization=True)
model = DepthAnythingForDepthEstimation.from_pretrained(folder).eval()
pixels = torch.randn(1, 3, 392, 518)
model(pixel_values=pixels)
times = []
for _ in range(iterations):
    start = time.perf_counter()
    model(pixel_values=pixels)
    times.append(time.perf_counter() - start)
print(f"{statistics.median(times):.4f}")
