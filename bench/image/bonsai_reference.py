"""Times, on the CPU with random weights, the PyTorch modules that make one Bonsai picture at the
shapes of image_bonsai_picture: the Qwen3 text encoder (transformers, TEXT_LAYERS layers of
TEXT_WIDTH with Qwen3-4B's proportions) on PROMPT tokens and four Flux2 transformer steps
(diffusers) on the 1024 picture tokens of a 512 x 512 picture and PROMPT prompt tokens, both in
float16 as ours, and one autoencoder decode at 512 x 512 in DECODE_DTYPE (ours decodes with the
folder's float32 autoencoder weights). Building the models is timed apart; one warm-up picture,
then ITERATIONS timed ones. Prints the medians of the total, text-encoder, four-step and decode
seconds, then the load seconds and the threads.

    python bonsai_reference.py HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH PROMPT ITERATIONS DECODE_DTYPE
"""
import os
import statistics
import sys
import time

import torch
from diffusers import AutoencoderKLFlux2, Flux2Transformer2DModel
from transformers import Qwen3Config, Qwen3Model

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("MORAVEL_BENCH_THREADS", "4")))


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    heads, doubles, singles, text_layers, width, prompt, iterations = (int(v) for v in sys.argv[1:8])
    decode_dtype = getattr(torch, sys.argv[8])
    half = torch.float16
    models = {}

    def build():
        models["text"] = Qwen3Model(Qwen3Config(
            hidden_size=width, num_hidden_layers=text_layers, intermediate_size=width * 38 // 10,
            num_attention_heads=width // 80, num_key_value_heads=width // 320, head_dim=128,
            rms_norm_eps=1e-6, vocab_size=264, rope_theta=1000000.0)).eval().to(half)
        models["transformer"] = Flux2Transformer2DModel(
            num_attention_heads=heads, num_layers=doubles, num_single_layers=singles,
            joint_attention_dim=3 * width, timestep_guidance_channels=256, guidance_embeds=False).eval().to(half)
        models["vae"] = AutoencoderKLFlux2().eval().to(decode_dtype)

    load = timed(build)
    text, model, vae = models["text"], models["transformer"], models["vae"]

    ids = torch.randint(0, 264, (1, prompt))
    mask = torch.ones(1, prompt, dtype=torch.long)
    side = 32
    hidden = torch.randn(1, side * side, 128).to(half)
    context = torch.randn(1, prompt, 3 * width).to(half)
    img_ids = torch.tensor([[0, r, c, 0] for r in range(side) for c in range(side)])
    txt_ids = torch.tensor([[0, 0, 0, i] for i in range(prompt)])
    latents = torch.randn(1, 32, 64, 64).to(decode_dtype)

    def steps():
        for step in range(4):
            model(hidden_states=hidden, encoder_hidden_states=context,
                  timestep=torch.tensor([1.0 - step / 4], dtype=half), img_ids=img_ids,
                  txt_ids=txt_ids, guidance=None, return_dict=False)

    rows = []
    for i in range(iterations + 1):
        row = [timed(lambda: text(input_ids=ids, attention_mask=mask, output_hidden_states=True)),
               timed(steps),
               timed(lambda: vae.decode(latents, return_dict=False))]
        if i > 0:
            rows.append([sum(row)] + row)
    medians = [statistics.median(column) for column in zip(*rows)]
    print(" ".join(f"{t:.4f}" for t in medians + [load]), torch.get_num_threads())


main()
