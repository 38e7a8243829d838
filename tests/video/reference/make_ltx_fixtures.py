"""Writes the LTX-Video reference fixtures that tests/video reads.

Transformer: a tiny random-weight LTX-Video transformer (diffusers' LTXVideoTransformer3DModel, width 64, 32
heads, 2 blocks) is run on the CPU in float32. Its weights go into checkpoint files under the
key names of the single-file LTX-Video checkpoint ("model.diffusion_model."), once as float16
and once with the eight projections of each block pre-quantized to 4 bits (mlx's affine
layout, groups of 64) and the metadata "moravel.quantization.bits"; the inputs and the
reference outputs ride along under "input." and "output." keys, which the loader ignores.

Autoencoder: a tiny random-weight diffusers AutoencoderKLLTXVideo with the block structure of
the timestep-conditioned LTX-Video autoencoder (encoder residual layers 4, 6, 6, 2, 2 between
spatial, temporal and two spatio-temporal down-sampling layers; decoder stages of five residual
layers with residual up-sampling) at narrow widths. Its weights go under the checkpoint's "vae."
keys, with an encoded picture and a decoded clip as references.

Run it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/video/reference/make_ltx_fixtures.py

The files are committed; tests never run Python.
"""

import json
import os
import re
import sys

import numpy as np
import torch
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")
PREFIX = "model.diffusion_model."
GROUP = 64

torch.manual_seed(0)


def f16_exact(t):
    return t.to(torch.float16).to(torch.float32)


def store(tensors, name, metadata):
    path = os.path.join(OUT, name)
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, path, metadata=metadata)
    print(f"{name}: {os.path.getsize(path)} bytes", file=sys.stderr)


def quantize4(w):
    """mlx's affine layout at 4 bits: per group of 64 inputs a scale and an offset (float16), eight
    values per uint32 word, the first in the low bits. Returns the packed parts and the dense
    float32 weight they stand for."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // GROUP, GROUP)
    lo, hi = g.min(axis=2), g.max(axis=2)
    scales = np.maximum((hi - lo) / 15.0, 1e-4).astype(np.float16)
    offsets = lo.astype(np.float16)
    s32, o32 = scales.astype(np.float32), offsets.astype(np.float32)
    q = np.clip(np.rint((g - o32[..., None]) / s32[..., None]), 0, 15).astype(np.uint32)
    dense = (q * s32[..., None] + o32[..., None]).reshape(rows, cols).astype(np.float32)
    q = q.reshape(rows, cols // 8, 8)
    shifts = (np.arange(8, dtype=np.uint32) * 4)[None, None, :]
    packed = np.bitwise_or.reduce(q << shifts, axis=2).astype(np.uint32)
    return packed, scales, offsets, dense


PROJECTIONS = ("attn1.to_q", "attn1.to_k", "attn1.to_v", "attn1.to_out.0", "attn2.to_q", "attn2.to_k",
               "attn2.to_v", "attn2.to_out.0", "ff.net.0.proj", "ff.net.2")


def checkpoint_key(name):
    """diffusers' parameter name → the single-file checkpoint's key (without the prefix)."""
    name = name.replace("proj_in.", "patchify_proj.").replace("time_embed.", "adaln_single.")
    return name.replace(".norm_q.", ".q_norm.").replace(".norm_k.", ".k_norm.")


def transformer_fixture():
    from diffusers import LTXVideoTransformer3DModel

    torch.manual_seed(0)
    width, caption = 64, 256
    config = dict(in_channels=128, out_channels=128, num_attention_heads=32, attention_head_dim=2,
                  cross_attention_dim=width, num_layers=2, caption_channels=caption)
    model = LTXVideoTransformer3DModel(**config).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.copy_(f16_exact(1.0 + 0.1 * torch.randn_like(p)))
            elif name.endswith("scale_shift_table"):
                p.copy_(f16_exact(0.3 * torch.randn_like(p)))
            elif name.endswith("bias"):
                p.copy_(f16_exact(0.1 * torch.randn_like(p)))
            else:
                p.copy_(f16_exact(torch.randn_like(p) / p.shape[1] ** 0.5))
    state = {k: v.detach().numpy().copy() for k, v in model.state_dict().items()}

    frames, rows, columns, fps = 2, 2, 3, 24.0
    hidden_plain = f16_exact(torch.randn(1, frames * rows * columns, 128))
    hidden_leading = f16_exact(torch.randn(1, (frames + 1) * rows * columns, 128))
    text = f16_exact(torch.randn(1, 5, caption))

    def coords(times):
        """video_coords [1, 3, tokens]: the frame's time in seconds, rows and columns in pixels."""
        out = [[t / fps, j * 32.0, c * 32.0] for t in times for j in range(rows) for c in range(columns)]
        return torch.tensor(out, dtype=torch.float32).T[None]

    # Plain: latent frames at 0, 8; one timestep for every token.
    plain = dict(hidden_states=hidden_plain, timestep=torch.tensor([700.0]), video_coords=coords([0, 8]))
    # A leading frame at 80 before causal positions 0, 1; its tokens at timestep 0.
    per_token = torch.tensor([[0.0] * (rows * columns) + [700.0] * (frames * rows * columns)])
    leading = dict(hidden_states=hidden_leading, timestep=per_token, video_coords=coords([80, 0, 1]))

    def run(case):
        with torch.no_grad():
            return model(encoder_hidden_states=text, encoder_attention_mask=None, return_dict=False,
                         **case)[0].numpy()

    with torch.no_grad():
        caption_out = model.caption_projection(text).numpy()
        modulation, embedded = model.time_embed(torch.tensor([700.0]), batch_size=1, hidden_dtype=torch.float32)
        cos, sin = model.rope(hidden_leading, video_coords=leading["video_coords"])
    references = {
        "input.hidden_plain": hidden_plain.numpy(), "input.hidden_leading": hidden_leading.numpy(),
        "input.text": text.numpy(),
        "output.caption": caption_out, "output.modulation_700": modulation.numpy(),
        "output.embedded_700": embedded.numpy(), "output.cos_leading": cos[0].numpy(),
        "output.sin_leading": sin[0].numpy(),
        "output.plain": run(plain), "output.leading": run(leading),
    }
    weights = {PREFIX + checkpoint_key(k): v.astype(np.float16) for k, v in state.items()}
    metadata = {"config": json.dumps({"transformer": {"causal_temporal_positioning": True}})}
    store({**weights, **references}, "ltx_transformer.safetensors", metadata)

    # Pre-quantized: the projections packed, the reference run on the values they stand for.
    packed_weights = dict(weights)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if not name.endswith(".weight") or not any(f".{proj}." in name for proj in PROJECTIONS):
                continue
            packed, scales, offsets, dense = quantize4(p.numpy())
            key = PREFIX + checkpoint_key(name)[: -len(".weight")]
            packed_weights.update({key + ".weight": packed, key + ".scales": scales, key + ".biases": offsets})
            p.copy_(torch.from_numpy(dense))
    quantized_references = {k: v for k, v in references.items() if k.startswith("input.")}
    quantized_references.update({"output.plain": run(plain), "output.leading": run(leading)})
    store({**packed_weights, **quantized_references}, "ltx_transformer_q4.safetensors",
          {"moravel.quantization.bits": "4"})


def vae_key(name):
    """diffusers' autoencoder parameter name → the single-file checkpoint's key."""
    subs = [
        (r"^encoder\.down_blocks\.(\d+)\.resnets\.", lambda m: f"encoder.down_blocks.{2 * int(m[1])}.res_blocks."),
        (r"^encoder\.down_blocks\.(\d+)\.downsamplers\.0\.", lambda m: f"encoder.down_blocks.{2 * int(m[1]) + 1}."),
        (r"^encoder\.mid_block\.resnets\.", lambda m: "encoder.down_blocks.8.res_blocks."),
        (r"^decoder\.mid_block\.resnets\.", lambda m: "decoder.up_blocks.0.res_blocks."),
        (r"^decoder\.mid_block\.time_embedder\.", lambda m: "decoder.up_blocks.0.time_embedder."),
        (r"^decoder\.up_blocks\.(\d+)\.upsamplers\.0\.", lambda m: f"decoder.up_blocks.{2 * int(m[1]) + 1}."),
        (r"^decoder\.up_blocks\.(\d+)\.resnets\.", lambda m: f"decoder.up_blocks.{2 * int(m[1]) + 2}.res_blocks."),
        (r"^decoder\.up_blocks\.(\d+)\.time_embedder\.",
         lambda m: f"decoder.up_blocks.{2 * int(m[1]) + 2}.time_embedder."),
        (r"^decoder\.time_embedder\.", lambda m: "decoder.last_time_embedder."),
        (r"^decoder\.scale_shift_table$", lambda m: "decoder.last_scale_shift_table"),
        (r"^latents_mean$", lambda m: "per_channel_statistics.mean-of-means"),
        (r"^latents_std$", lambda m: "per_channel_statistics.std-of-means"),
    ]
    for pattern, replace in subs:
        renamed = re.sub(pattern, replace, name)
        if renamed != name:
            return "vae." + renamed
    return "vae." + name


def autoencoder_fixture():
    from diffusers import AutoencoderKLLTXVideo

    torch.manual_seed(1)
    config = dict(
        block_out_channels=(4, 8, 8, 16, 16), down_block_types=("LTXVideo095DownBlock3D",) * 4,
        layers_per_block=(4, 6, 6, 2, 2), spatio_temporal_scaling=(True,) * 4,
        downsample_type=("spatial", "temporal", "spatiotemporal", "spatiotemporal"),
        decoder_block_out_channels=(8, 8, 16), decoder_layers_per_block=(5, 5, 5, 5),
        decoder_spatio_temporal_scaling=(True,) * 3, decoder_inject_noise=(False,) * 4,
        upsample_residual=(True,) * 3, upsample_factor=(1, 1, 2), timestep_conditioning=True,
        encoder_causal=True, decoder_causal=False)
    vae = AutoencoderKLLTXVideo(**config).eval()
    with torch.no_grad():
        for name, p in vae.named_parameters():
            if name.endswith("timestep_scale_multiplier"):
                continue
            if name.endswith("scale_shift_table"):
                p.copy_(f16_exact(0.2 * torch.randn_like(p)))
            elif name.endswith("bias"):
                p.copy_(f16_exact(0.05 * torch.randn_like(p)))
            else:
                p.copy_(f16_exact(torch.randn_like(p) / (p[0].numel()) ** 0.5))
        vae.latents_mean.copy_(f16_exact(0.1 * torch.randn(128)))
        vae.latents_std.copy_(f16_exact(0.5 + torch.rand(128)))
    mean, std = vae.latents_mean, vae.latents_std

    # Encoder: one 64 × 96 picture → 2 × 3 normalised tokens.
    picture = f16_exact(torch.rand(64, 96, 3) * 2 - 1)
    with torch.no_grad():
        encoded = vae.encoder(picture.permute(2, 0, 1)[None, :, None])[:, :128]
    encoded = ((encoded[0, :, 0].permute(1, 2, 0) - mean) / std).reshape(1, 6, 128)

    # Decoder: 3 latent frames of 1 × 2 with decode noise at 0.025, timestep 0.05 → 17 frames.
    latents = f16_exact(torch.randn(1, 6, 128))
    noise = f16_exact(torch.randn(1, 6, 128))
    z = (latents * (1 - 0.025) + noise * 0.025) * std + mean
    z = z.reshape(3, 1, 2, 128).permute(3, 0, 1, 2)[None]
    with torch.no_grad():
        decoded = vae.decoder(z, torch.tensor([0.05]))[0].permute(1, 2, 3, 0)

    weights = {vae_key(k): v.detach().numpy().astype(np.float16 if v.numel() > 1 else np.float32)
               for k, v in vae.state_dict().items()}
    references = {"input.picture": picture.numpy(), "input.latents": latents.numpy(), "input.noise": noise.numpy(),
                  "output.encoded": encoded.numpy(), "output.decoded": decoded.numpy().copy()}
    store({**weights, **references}, "ltx_autoencoder.safetensors", {})


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch.set_grad_enabled(False)
    which = sys.argv[1:] or ["transformer", "autoencoder"]
    if "transformer" in which:
        transformer_fixture()
    if "autoencoder" in which:
        autoencoder_fixture()
