"""Times the diffusers Flux2 modules on the CPU at the shapes and dtype of image_flux2_step
(random weights): one transformer step, or one autoencoder decode. Building and casting the model
is timed apart; one warm-up run, then ITERATIONS timed ones. Prints: load seconds, median seconds,
threads.

    python flux2_reference.py transformer HEADS DOUBLE SINGLE DTYPE ITERATIONS | vae SIDE DTYPE ITERATIONS
"""
import os
import statistics
import sys
import time

import torch
from diffusers import AutoencoderKLFlux2, Flux2Transformer2DModel

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("MORAVEL_BENCH_THREADS", "4")))


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def report(load, iterations, run):
    run()
    times = [timed(run) for _ in range(iterations)]
    print(f"{load:.4f} {statistics.median(times):.4f} {torch.get_num_threads()}")


def main():
    mode = sys.argv[1]
    holder = {}
    if mode == "transformer":
        dtype = getattr(torch, sys.argv[5])
        iterations = max(int(sys.argv[6]), 1)
        load = timed(lambda: holder.update(model=Flux2Transformer2DModel(
            num_attention_heads=int(sys.argv[2]), num_layers=int(sys.argv[3]),
            num_single_layers=int(sys.argv[4])).eval().to(dtype)))
        model = holder["model"]
        side, prompt = 32, 512
        hidden = torch.randn(1, side * side, 128).to(dtype)
        context = torch.randn(1, prompt, 15360).to(dtype)
        img_ids = torch.tensor([[0, r, c, 0] for r in range(side) for c in range(side)])
        txt_ids = torch.tensor([[0, 0, 0, i] for i in range(prompt)])
        report(load, iterations, lambda: model(hidden_states=hidden, encoder_hidden_states=context,
                                               timestep=torch.tensor([0.5], dtype=dtype), img_ids=img_ids,
                                               txt_ids=txt_ids, guidance=torch.tensor([4.0], dtype=dtype),
                                               return_dict=False))
    else:
        dtype = getattr(torch, sys.argv[3])
        iterations = max(int(sys.argv[4]), 1)
        load = timed(lambda: holder.update(vae=AutoencoderKLFlux2().eval().to(dtype)))
        vae = holder["vae"]
        cells = int(sys.argv[2]) // 8
        latents = torch.randn(1, 32, cells, cells).to(dtype)
        report(load, iterations, lambda: vae.decode(latents, return_dict=False))


main()
