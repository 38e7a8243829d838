"""Writes the reference fixtures that tests/lance reads.

A tiny random-weight Qwen2.5-VL vision model of transformers is run on the CPU in float32 on
two sets of grids; its weights (patch embedding channels-first, as transformers keeps it), the
pixel values and the merged tokens go into a small safetensors file. Pillow's Lanczos and
bicubic resizes of a seeded picture go into another. The tests run the host's own code on the
same inputs and compare. Run it with the reference venv:

    "$(bash tests/image/reference/reference_venv.sh)/bin/python" tests/lance/reference/make_qwen_vision_fixtures.py

The files are committed; tests never run Python.
"""

import json
import os
import sys

import numpy as np
import torch
from PIL import Image
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")

torch.manual_seed(0)
rng = np.random.default_rng(20261217)


def f16_exact(t):
    """Rounds a tensor to float16 values so that a float16 file holds it exactly."""
    return t.to(torch.float16).to(torch.float32)


def store(tensors, name, metadata):
    path = os.path.join(OUT, name)
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, path, metadata=metadata)
    print(f"{name}: {os.path.getsize(path)} bytes", file=sys.stderr)


def vision_fixture():
    from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLVisionConfig
    from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VisionTransformerPretrainedModel

    # Head width 16: four rotary frequencies per axis. Window 56 pixels: 2 × 2 merged units.
    config = dict(depth=4, hidden_size=32, intermediate_size=48, num_heads=2, in_channels=3,
                  out_hidden_size=24, patch_size=14, temporal_patch_size=2, spatial_merge_size=2,
                  window_size=56, fullatt_block_indexes=[1, 3])
    vision = Qwen2_5_VLVisionConfig(**config, hidden_act="silu")
    vision._attn_implementation = "eager"
    theta = vision.rope_parameters["rope_theta"]
    assert theta == 10000, theta
    model = Qwen2_5_VisionTransformerPretrainedModel(vision).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name or "ln_q" in name:
                p.copy_(f16_exact(1.0 + 0.1 * torch.randn_like(p)))
            elif name.endswith("bias"):
                p.copy_(f16_exact(0.1 * torch.randn_like(p)))
            else:
                fan_in = p[0].numel()
                p.copy_(f16_exact(torch.randn_like(p) / fan_in ** 0.5))

    tensors = {f"weight.{k}": v.detach().numpy().astype(np.float16) for k, v in model.state_dict().items()}
    # One picture whose unit grid is a whole number of windows; then two frames of one grid and a
    # grid whose 3 × 5 units end in smaller windows.
    cases = {"single": [[1, 8, 12]], "several": [[2, 4, 6], [1, 6, 10]]}
    for name, grids in cases.items():
        grid_thw = torch.tensor(grids)
        patches = int(sum(t * h * w for t, h, w in grids))
        pixels = f16_exact(torch.randn(patches, 3 * 2 * 14 * 14))
        with torch.no_grad():
            tokens = model(pixels, grid_thw=grid_thw).pooler_output
        assert tokens.shape == (patches // 4, 24), tokens.shape
        tensors[f"input.{name}.pixels"] = pixels.numpy().astype(np.float16)
        tensors[f"input.{name}.grids"] = grid_thw.numpy().astype(np.int32)
        tensors[f"output.{name}.tokens"] = tokens.numpy()
    store(tensors, "qwen_vision.safetensors", {"vision_config": json.dumps(config)})


def resize_fixture():
    """Pillow's convolution resizes (no reducing gap) of a seeded picture, width first."""
    width, height = 61, 47
    rgb = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    # Smooth ramps under the noise, so that both flat and busy parts are covered.
    ramp = (np.arange(width)[None, :, None] * 4 + np.arange(height)[:, None, None] * 2) % 256
    rgb[: height // 2] = ramp[: height // 2].astype(np.uint8)
    picture = Image.fromarray(rgb, "RGB")
    tensors = {"input.picture": rgb}
    sizes = [(122, 94), (20, 15), (61, 13), (7, 47), (100, 30), (1, 1)]
    for w, h in sizes:
        for name, flt in (("lanczos", Image.Resampling.LANCZOS), ("bicubic", Image.Resampling.BICUBIC)):
            # Width first, then height: one Pillow pass each (Pillow picks its own order when both
            # change).
            out = picture.resize((w, height), flt, reducing_gap=None).resize((w, h), flt, reducing_gap=None)
            tensors[f"output.{name}.{w}x{h}"] = np.asarray(out, dtype=np.uint8)
    store(tensors, "resize_reference.safetensors", {"sizes": json.dumps(sizes)})


os.makedirs(OUT, exist_ok=True)
vision_fixture()
resize_fixture()
