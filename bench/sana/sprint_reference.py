"""Seconds per 1024 x 1024 picture of the diffusers SANA-Sprint pipeline's modules at the shapes
of sana_sprint_draw (SanaTransformer2DModel with guidance embedding, two passes over a 32 x 32
latent grid with a 300-row caption, then AutoencoderDC's decode), float32 on the CPU, random
weights, warm, the medians of the timed runs (picture, transformer passes, decode):

    python sprint_reference.py LAYERS ITERATIONS
"""
import os
import statistics
import sys
import time

import torch
from diffusers import AutoencoderDC, SanaTransformer2DModel

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))

layers, iterations = (int(a) for a in sys.argv[1:3])
transformer = SanaTransformer2DModel(in_channels=32, out_channels=32, num_attention_heads=70, attention_head_dim=32,
                                     num_layers=layers, num_cross_attention_heads=20, cross_attention_head_dim=112,
                                     cross_attention_dim=2240, caption_channels=2304, mlp_ratio=2.5,
                                     sample_size=32, patch_size=1, norm_eps=1e-6, guidance_embeds=True,
                                     guidance_embeds_scale=0.1, qk_norm="rms_norm_across_heads").eval()
vae = AutoencoderDC(in_channels=3, latent_channels=32, attention_head_dim=32,
                    encoder_block_types=["ResBlock"] * 6, decoder_block_types=["ResBlock"] * 3 + ["EfficientViTBlock"] * 3,
                    encoder_block_out_channels=[8] * 6, decoder_block_out_channels=[128, 256, 512, 512, 1024, 1024],
                    encoder_layers_per_block=[0] * 6, decoder_layers_per_block=[3] * 6,
                    encoder_qkv_multiscales=[[]] * 6, decoder_qkv_multiscales=[[], [], [], [5], [5], [5]],
                    upsample_block_type="interpolate", downsample_block_type="Conv",
                    decoder_norm_types="rms_norm", decoder_act_fns="silu", scaling_factor=0.41407).eval()
latents = torch.randn(1, 32, 32, 32)
states = torch.randn(1, 300, 2304)
seconds, passes, decodes = [], [], []
for i in range(iterations + 1):
    start = time.perf_counter()
    x = latents
    for tau in (0.99999, 0.78):
        x = transformer(x, encoder_hidden_states=states, timestep=torch.tensor([tau]),
                        guidance=torch.tensor([0.45]), return_dict=False)[0]
    decode_start = time.perf_counter()
    vae.decode(x, return_dict=False)
    end = time.perf_counter()
    if i > 0:  # the first run warms up
        seconds.append(end - start)
        passes.append(decode_start - start)
        decodes.append(end - decode_start)
print(" ".join(f"{statistics.median(v):.3f}" for v in (seconds, passes, decodes)))
