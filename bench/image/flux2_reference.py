"""Times the diffusers Flux2 modules on the CPU at the shapes of image_flux2_step (float32,
random weights): one transformer step, or one autoencoder decode.

    python flux2_reference.py transformer HEADS DOUBLE SINGLE | vae SIDE
"""
import os
import sys
import time

import torch
from diffusers import AutoencoderKLFlux2, Flux2Transformer2DModel

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    mode = sys.argv[1]
    if mode == "transformer":
        model = Flux2Transformer2DModel(num_attention_heads=int(sys.argv[2]), num_layers=int(sys.argv[3]),
                                        num_single_layers=int(sys.argv[4])).eval()
        side, prompt = 32, 512
        hidden = torch.randn(1, side * side, 128)
        context = torch.randn(1, prompt, 15360)
        img_ids = torch.tensor([[0, r, c, 0] for r in range(side) for c in range(side)])
        txt_ids = torch.tensor([[0, 0, 0, i] for i in range(prompt)])
        seconds = timed(lambda: model(hidden_states=hidden, encoder_hidden_states=context,
                                      timestep=torch.tensor([0.5]), img_ids=img_ids, txt_ids=txt_ids,
                                      guidance=torch.tensor([4.0]), return_dict=False))
    else:
        vae = AutoencoderKLFlux2().eval()
        cells = int(sys.argv[2]) // 8
        latents = torch.randn(1, 32, cells, cells)
        seconds = timed(lambda: vae.decode(latents, return_dict=False))
    print(f"{seconds:.4f}")


main()
