"""Writes the Depth Anything V2 reference fixture that tests/video reads.

A tiny random-weight DepthAnythingForDepthEstimation (transformers) with the layout of the
public release (DINOv2 backbone, DPT neck and head) is saved as a model folder
("config.json", "model.safetensors"); one picture and the depth the model answers for it go
into a small safetensors file. The picture's grid (5 × 3 patches) differs from the position
table's (4 × 4), so the position embeddings are resampled up one way and down the other. Run
it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/video/reference/make_depth_anything_fixture.py

The files are committed; tests never run Python.
"""

import os

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import DepthAnythingConfig, DepthAnythingForDepthEstimation

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")

torch.manual_seed(7)
rng = np.random.default_rng(20261217)

config = DepthAnythingConfig(
    backbone_config={
        "model_type": "dinov2",
        "hidden_size": 32,
        "num_attention_heads": 2,
        "num_hidden_layers": 4,
        "mlp_ratio": 4,
        "image_size": 56,
        "patch_size": 14,
        "out_indices": [1, 2, 3, 4],
        "reshape_hidden_states": False,
    },
    patch_size=14,
    reassemble_hidden_size=32,
    reassemble_factors=[4, 2, 1, 0.5],
    neck_hidden_sizes=[8, 16, 24, 32],
    fusion_hidden_size=16,
    head_hidden_size=8,
    depth_estimation_type="relative",
)
model = DepthAnythingForDepthEstimation(config).eval()

# Weights large enough that every block changes the result; layer norms near one and a
# positive last bias so that the final ReLU passes most values.
with torch.no_grad():
    for name, p in model.named_parameters():
        if "norm" in name and name.endswith("weight"):
            p.copy_(1 + 0.1 * torch.randn_like(p))
        elif name.endswith("lambda1"):
            p.copy_(0.5 + 0.2 * torch.randn_like(p))
        else:
            p.copy_(0.2 * torch.randn_like(p))
    # The last layer sums many large activations: a small weight keeps most sums positive.
    model.head.conv3.weight.mul_(0.01)
    model.head.conv3.bias.fill_(1.0)

folder = os.path.join(OUT, "depth_anything_tiny")
model.save_pretrained(folder, safe_serialization=True)

height, width = 42, 70
pixels = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
mean = np.array([0.485, 0.456, 0.406], dtype=np.float32)
std = np.array([0.229, 0.224, 0.225], dtype=np.float32)
values = ((pixels.astype(np.float32) / 255.0 - mean) / std).transpose(2, 0, 1)[None]
with torch.no_grad():
    depth = model(pixel_values=torch.from_numpy(np.ascontiguousarray(values))).predicted_depth[0]
depth = depth.numpy().astype(np.float32)
assert 0.5 < float((depth > 0).mean()) < 1.0, "the final ReLU should pass most values, not all"
print("depth", depth.shape, float(depth.min()), float(depth.max()), float((depth > 0).mean()))
save_file({"pixels": pixels, "depth": depth}, os.path.join(OUT, "depth_anything_tiny_io.safetensors"))
