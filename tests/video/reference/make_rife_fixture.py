"""Writes the RIFE reference fixture that tests/video reads.

A random-weight RIFE flow network of small widths (24, 16, 16, 8, 8 in place of 192 … 32) with
the host's key tree is saved as a model folder ("rife_tiny/model.safetensors", one tensor stored
as float16 to exercise the conversion), and two 70 × 130 frames, the network's output on them
padded to 128 × 192 and the uint8 middle frame go into "rife_tiny_io.safetensors". Run it with
the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/video/reference/make_rife_fixture.py

The files are committed; tests never run Python.
"""

import os

import numpy as np
import torch
from safetensors.numpy import save_file

from rife_reference import FlowNet, host_weights, pad64

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")

torch.manual_seed(11)
rng = np.random.default_rng(20261218)
torch.set_grad_enabled(False)

model = FlowNet((24, 16, 16, 8, 8)).eval()
# Larger weights than torch's default, so that the flows move pixels by several and reach past
# the border; betas away from one.
for name, p in model.named_parameters():
    if name.endswith("beta"):
        p.copy_(1 + 0.3 * torch.randn_like(p))
    elif name.endswith("weight"):
        p.mul_(2.0)
    else:
        p.copy_(0.1 * torch.randn_like(p))
# One tensor goes to the file as float16: the network uses its rounded values.
model.encode.cnn0.bias.copy_(model.encode.cnn0.bias.half().float())

weights = {k: v.numpy() for k, v in host_weights(model).items()}
weights["encode.cnn0.bias"] = weights["encode.cnn0.bias"].astype(np.float16)
folder = os.path.join(OUT, "rife_tiny")
os.makedirs(folder, exist_ok=True)
save_file(weights, os.path.join(folder, "model.safetensors"))

# Two frames of smooth colour with a bright square that moves, plus noise.
height, width = 70, 130
yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
frames = []
for shift in (0, 9):
    f = np.stack([xx / width, yy / height, 0.5 + 0.5 * np.sin((xx + yy) / 9.0)], -1) * 180
    f[20:40, 30 + shift:55 + shift] = 250
    f += rng.normal(0, 6, f.shape)
    frames.append(np.clip(np.round(f), 0, 255).astype(np.uint8))
frames = np.stack(frames)

x = torch.from_numpy(frames).permute(0, 3, 1, 2).float() / 255.0
x = pad64(x)
out = model(x[0:1], x[1:2])
middle = out[0, :, :height, :width].permute(1, 2, 0).clamp(0, 1) * 255
middle = middle.round().to(torch.uint8).numpy()
output = out[0].permute(1, 2, 0).contiguous().numpy().astype(np.float32)

flow = model.last_flow
print("flow |max|", float(flow.abs().max()), "mean |flow|", float(flow.abs().mean()))
print("output", output.shape, float(output.min()), float(output.max()))
print("middle differs from frame 0 at", float((middle != frames[0]).mean()), "of the values")
save_file({"frames": frames, "output": output, "middle": np.ascontiguousarray(middle)},
          os.path.join(OUT, "rife_tiny_io.safetensors"))
