"""Times, on the CPU in float32 with random weights, the PyTorch modules that make one Bonsai
picture at the shapes of image_bonsai_picture: the Qwen3 text encoder (transformers, TEXT_LAYERS
layers of TEXT_WIDTH with Qwen3-4B's proportions) on PROMPT tokens, four Flux2 transformer steps (diffusers) on the
1024 picture tokens of a 512 x 512 picture and PROMPT prompt tokens, and one autoencoder decode
at 512 x 512. Prints the sum of the module times in seconds, then the text-encoder, four-step
and decode times.

    python bonsai_reference.py HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH PROMPT
"""
import os
import sys
import time

import torch
from diffusers import AutoencoderKLFlux2, Flux2Transformer2DModel
from transformers import Qwen3Config, Qwen3Model

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    heads, doubles, singles, text_layers, width, prompt = (int(v) for v in sys.argv[1:7])
    times = []

    text = Qwen3Model(Qwen3Config(hidden_size=width, num_hidden_layers=text_layers,
                                  intermediate_size=width * 38 // 10, num_attention_heads=width // 80,
                                  num_key_value_heads=width // 320, head_dim=128,
                                  rms_norm_eps=1e-6, vocab_size=264, rope_theta=1000000.0)).eval()
    ids = torch.randint(0, 264, (1, prompt))
    times.append(timed(lambda: text(input_ids=ids, attention_mask=torch.ones(1, prompt, dtype=torch.long),
                                output_hidden_states=True)))
    del text

    model = Flux2Transformer2DModel(num_attention_heads=heads, num_layers=doubles, num_single_layers=singles,
                                    joint_attention_dim=3 * width, timestep_guidance_channels=256,
                                    guidance_embeds=False).eval()
    side = 32
    hidden = torch.randn(1, side * side, 128)
    context = torch.randn(1, prompt, 3 * width)
    img_ids = torch.tensor([[0, r, c, 0] for r in range(side) for c in range(side)])
    txt_ids = torch.tensor([[0, 0, 0, i] for i in range(prompt)])
    steps = 0.0
    for step in range(4):
        steps += timed(lambda: model(hidden_states=hidden, encoder_hidden_states=context,
                                     timestep=torch.tensor([1.0 - step / 4]), img_ids=img_ids,
                                     txt_ids=txt_ids, guidance=None, return_dict=False))
    times.append(steps)
    del model

    vae = AutoencoderKLFlux2().eval()
    latents = torch.randn(1, 32, 64, 64)
    times.append(timed(lambda: vae.decode(latents, return_dict=False)))
    print(" ".join(f"{t:.4f}" for t in [sum(times)] + times))


main()
