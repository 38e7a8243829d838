"""Writes the Flux2 reference fixtures that tests/image reads.

Tiny random-weight models of the Flux2 transformer and autoencoder (diffusers) and of the Qwen3
decoder stack (transformers) are run on the CPU in float32; their weights, inputs and outputs go
into small safetensors files. The tests run the host's own modules on the same weights and
compare. Run it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/image/reference/make_flux2_fixtures.py

The files are committed; tests never run Python.
"""

import json
import os
import sys

import numpy as np
import torch
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")

torch.manual_seed(0)
rng = np.random.default_rng(20240601)


def f16_exact(t):
    """Rounds a tensor to float16 values so that a float16 file holds it exactly."""
    return t.to(torch.float16).to(torch.float32)


def fill_random(module, scale=0.2):
    with torch.no_grad():
        for name, p in module.named_parameters():
            p.copy_(f16_exact(torch.randn_like(p) * scale))


def store(tensors, name, metadata):
    path = os.path.join(OUT, name)
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, path, metadata=metadata)
    print(f"{name}: {os.path.getsize(path)} bytes", file=sys.stderr)


def weights_f16(module):
    return {k: v.detach().numpy().astype(np.float16) for k, v in module.state_dict().items()
            if v.dtype.is_floating_point}


# --- Flux2 transformer -------------------------------------------------------
def transformer_fixture():
    from diffusers import Flux2Transformer2DModel

    config = dict(in_channels=8, out_channels=6, num_layers=2, num_single_layers=2, attention_head_dim=16,
                  num_attention_heads=2, joint_attention_dim=24, timestep_guidance_channels=16, mlp_ratio=2.0,
                  axes_dims_rope=[4, 4, 4, 4], rope_theta=2000, eps=1e-6, guidance_embeds=True)
    full = Flux2Transformer2DModel(**config).eval()
    fill_random(full)
    # Norm weights near one, as trained models have them.
    with torch.no_grad():
        for name, p in full.named_parameters():
            if ".norm_" in name:
                p.copy_(f16_exact(1.0 + 0.1 * torch.randn_like(p)))
    state = full.state_dict()

    batch, side, prompt = 2, 4, 5
    tokens = side * side
    hidden = f16_exact(torch.randn(batch, tokens, 8))
    context = f16_exact(torch.randn(batch, prompt, 24))
    # The model scales by 1000; these products are exact in bfloat16 and float16.
    timestep = torch.tensor([0.5, 0.25])
    guidance = torch.tensor([4.0, 1.0])
    img_ids = torch.tensor([[0, r, c, 0] for r in range(side) for c in range(side)], dtype=torch.int32)
    txt_ids = torch.tensor([[0, 0, 0, i] for i in range(prompt)], dtype=torch.int32)

    tensors = {f"weight.{k}": v for k, v in weights_f16(full).items()}
    tensors.update({
        "input.hidden_states": hidden.numpy(), "input.encoder_hidden_states": context.numpy(),
        "input.timestep": (timestep * 1000).numpy(), "input.guidance": (guidance * 1000).numpy(),
        "input.img_ids": img_ids.expand(batch, -1, -1).numpy().copy(),
        "input.txt_ids": txt_ids.expand(batch, -1, -1).numpy().copy(),
    })
    # The whole model, and one stack at a time with the same weights.
    variants = {"full": (2, 2), "double": (2, 0), "single": (0, 2)}
    for name, (double, single) in variants.items():
        model = Flux2Transformer2DModel(**{**config, "num_layers": double, "num_single_layers": single}).eval()
        model.load_state_dict({k: v for k, v in state.items() if k in model.state_dict()})
        with torch.no_grad():
            out = model(hidden_states=hidden, encoder_hidden_states=context, timestep=timestep,
                        img_ids=img_ids, txt_ids=txt_ids, guidance=guidance, return_dict=False)[0]
        tensors[f"output.{name}"] = out.numpy()
    store(tensors, "flux2_transformer.safetensors", {"config": json.dumps(config)})


# --- Flux2 autoencoder -------------------------------------------------------
def autoencoder_fixture():
    from diffusers import AutoencoderKLFlux2

    config = dict(in_channels=3, out_channels=3, block_out_channels=[8, 16], layers_per_block=1,
                  latent_channels=4, norm_num_groups=4, patch_size=[2, 2],
                  down_block_types=["DownEncoderBlock2D"] * 2, up_block_types=["UpDecoderBlock2D"] * 2)
    vae = AutoencoderKLFlux2(**config).eval()
    fill_random(vae, 0.3)
    with torch.no_grad():
        for name, p in vae.named_parameters():
            if "norm" in name and name.endswith("weight"):
                p.copy_(f16_exact(1.0 + 0.1 * torch.randn_like(p)))
        vae.bn.running_mean.copy_(f16_exact(torch.randn(16) * 0.1))
        vae.bn.running_var.copy_(f16_exact(torch.rand(16) + 0.5))

    latents = f16_exact(torch.randn(1, 4, 8, 8))
    pixels = f16_exact(torch.rand(1, 3, 16, 16) * 2 - 1)
    with torch.no_grad():
        decoded = vae.decode(latents, return_dict=False)[0]
        means = vae.encode(pixels).latent_dist.mean

    tensors = {f"weight.{k}": v for k, v in weights_f16(vae).items()}
    tensors["weight.bn.num_batches_tracked"] = vae.bn.num_batches_tracked.numpy().reshape(1)
    tensors.update({"input.latents": latents.numpy(), "input.pixels_nhwc": pixels.permute(0, 2, 3, 1).numpy().copy(),
                    "output.decoded": decoded.numpy(), "output.means": means.numpy()})
    store(tensors, "flux2_autoencoder.safetensors", {"config": json.dumps(config)})


# --- Qwen3 text encoder ------------------------------------------------------
def pack4(q):
    """mlx's affine packing at 4 bits: eight values per uint32 word, the first in the low bits."""
    rows, cols = q.shape
    q = q.astype(np.uint32).reshape(rows, cols // 8, 8)
    shifts = (np.arange(8, dtype=np.uint32) * 4)[None, None, :]
    return np.bitwise_or.reduce(q << shifts, axis=2).astype(np.uint32)


def quantized(rows, cols, group):
    """Random 4-bit values with per-group scales and offsets; returns packed parts and the floats."""
    q = rng.integers(0, 16, size=(rows, cols))
    scales = (rng.random((rows, cols // group)) * 0.02 + 0.005).astype(np.float32)
    offsets = (-7.5 * scales + rng.normal(0, 0.005, scales.shape)).astype(np.float32)
    dense = q * np.repeat(scales, group, axis=1) + np.repeat(offsets, group, axis=1)
    return pack4(q), scales, offsets, dense.astype(np.float32)


def qwen3_fixture():
    from transformers import Qwen3Config, Qwen3Model

    group = 32
    config = dict(hidden_size=64, num_hidden_layers=4, intermediate_size=128, num_attention_heads=4,
                  rms_norm_eps=1e-6, vocab_size=48, num_key_value_heads=2, head_dim=16, rope_theta=1000000.0,
                  max_position_embeddings=128, tie_word_embeddings=False)
    model = Qwen3Model(Qwen3Config(**config, attn_implementation="eager")).eval()
    inv_freq = 1.0 / (1000000.0 ** (np.arange(0, 16, 2) / 16))
    assert np.allclose(model.rotary_emb.inv_freq.numpy(), inv_freq), "rope_theta was not taken"

    tensors = {}
    dense = {}
    shapes = {"self_attn.q_proj": (64, 64), "self_attn.k_proj": (32, 64), "self_attn.v_proj": (32, 64),
              "self_attn.o_proj": (64, 64), "mlp.gate_proj": (128, 64), "mlp.up_proj": (128, 64),
              "mlp.down_proj": (64, 128)}
    packed, scales, offsets, table = quantized(48, 64, group)
    tensors.update({"model.embed_tokens.weight": packed, "model.embed_tokens.scales": scales,
                    "model.embed_tokens.biases": offsets})
    dense["embed_tokens.weight"] = table
    for i in range(4):
        for path, (rows, cols) in shapes.items():
            packed, scales, offsets, w = quantized(rows, cols, group)
            key = f"model.layers.{i}.{path}"
            tensors.update({key + ".weight": packed, key + ".scales": scales, key + ".biases": offsets})
            dense[f"layers.{i}.{path}.weight"] = w
        for norm, width in (("input_layernorm", 64), ("post_attention_layernorm", 64), ("self_attn.q_norm", 16),
                            ("self_attn.k_norm", 16)):
            w = (1.0 + rng.normal(0, 0.1, width)).astype(np.float32)
            tensors[f"model.layers.{i}.{norm}.weight"] = w
            dense[f"layers.{i}.{norm}.weight"] = w
    # Weights the encoder must leave alone: the final norm.
    dense["norm.weight"] = np.ones(64, dtype=np.float32)
    model.load_state_dict({k: torch.from_numpy(v) for k, v in dense.items()})

    ids = torch.tensor([[3, 17, 5, 40, 22, 9, 0, 0], [11, 2, 47, 30, 8, 19, 25, 6]])
    # The first prompt is padded at the end; 2 marks padding as well (only 1 counts).
    mask = torch.tensor([[1, 1, 1, 1, 1, 2, 0, 0], [1, 1, 1, 1, 1, 1, 1, 1]])
    captured = [None] * 4
    hooks = [layer.register_forward_hook(lambda m, a, out, i=i: captured.__setitem__(i, out[0] if isinstance(out, tuple) else out))
             for i, layer in enumerate(model.layers)]
    with torch.no_grad():
        embedded = model.embed_tokens(ids)
        model(input_ids=ids, attention_mask=(mask == 1).long())
    for h in hooks:
        h.remove()
    tensors.update({"input.ids": ids.numpy().astype(np.int32), "input.mask": mask.numpy().astype(np.int32),
                    "output.0": embedded.numpy()})
    for i in range(4):
        tensors[f"output.{i + 1}"] = captured[i].numpy()
    store(tensors, "flux2_qwen3.safetensors", {"config": json.dumps(config), "group_size": str(group), "bits": "4"})


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch.set_grad_enabled(False)
    transformer_fixture()
    autoencoder_fixture()
    qwen3_fixture()
