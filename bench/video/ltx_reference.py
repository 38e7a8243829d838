"""Times the diffusers LTX-Video modules on the CPU at the shapes of video_ltx_step (float32, random
weights): one transformer step at the 2B model's widths, or one decode of the autoencoder with the
timestep-conditioned decoder's widths. Prints the median seconds after one warm-up run.

    python ltx_reference.py transformer BLOCKS FRAMES ROWS COLUMNS ITERATIONS | vae FRAMES ROWS COLUMNS
"""
import os
import statistics
import sys
import time

import torch
from diffusers import LTXVideoTransformer3DModel
from diffusers.models.autoencoders.autoencoder_kl_ltx import LTXVideoDecoder3d

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))


def median(iterations, run):
    run()
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    mode = sys.argv[1]
    if mode == "transformer":
        blocks, frames, rows, columns, iterations = map(int, sys.argv[2:7])
        model = LTXVideoTransformer3DModel(num_layers=blocks).eval()
        hidden = torch.randn(1, frames * rows * columns, 128)
        text = torch.randn(1, 128, 4096)
        seconds = median(iterations, lambda: model(
            hidden_states=hidden, encoder_hidden_states=text, timestep=torch.tensor([500.0]),
            encoder_attention_mask=None, num_frames=frames, height=rows, width=columns,
            rope_interpolation_scale=(8 / 24, 32, 32), return_dict=False))
    else:
        frames, rows, columns = map(int, sys.argv[2:5])
        decoder = LTXVideoDecoder3d(
            block_out_channels=(256, 512, 1024), spatio_temporal_scaling=(True,) * 3, layers_per_block=(5, 5, 5, 5),
            inject_noise=(False,) * 4, timestep_conditioning=True, upsample_residual=(True,) * 3,
            upsample_factor=(2, 2, 2), is_causal=False).eval()
        latents = torch.randn(1, 128, frames, rows, columns)
        seconds = median(1, lambda: decoder(latents, torch.tensor([0.05])))
    print(f"{seconds:.4f}")


main()
