"""Writes the SANA transformer and DC-AE decoder reference fixtures that tests/sana reads.

Tiny random-weight modules of the diffusers package (SanaTransformer2DModel with the guidance
embedding and query/key norms of SANA-Sprint, and the decoder of AutoencoderDC with nearest
upsampling) are run on the CPU in float32; their weights, in this project's layout (channels-last
convolutions, pointwise convolutions as linear layers), inputs and outputs go into small
safetensors files. Run it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/sana/reference/make_sana_fixtures.py

The files are committed; tests never run Python.
"""

import json
import os
import sys

import numpy as np
import torch
from safetensors.numpy import save_file
from diffusers import SanaTransformer2DModel
from diffusers.models.autoencoders.autoencoder_dc import Decoder

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")


def ours(key, value, pointwise_linear):
    """A diffusers parameter in this project's layout."""
    if value.ndim == 4:
        if value.shape[2] == 1 and value.shape[3] == 1 and pointwise_linear(key):
            return value[:, :, 0, 0]
        return value.permute(0, 2, 3, 1)
    return value


def randomize(module, seed):
    torch.manual_seed(seed)
    state = {}
    for key, p in module.state_dict().items():
        if key.endswith("norm_q.weight") or key.endswith("norm_k.weight") or "norm" in key and key.endswith("weight"):
            value = 1 + torch.randn_like(p) * 0.3
        elif key.endswith("bias"):
            value = torch.randn_like(p) * 0.1
        elif "scale_shift_table" in key:
            value = torch.randn_like(p) * 0.3
        else:
            fan_in = p[0].numel()
            value = torch.randn_like(p) / np.sqrt(fan_in)
        state[key] = value
    module.load_state_dict(state)
    return state


def transformer_fixture():
    config = dict(in_channels=8, out_channels=8, num_attention_heads=2, attention_head_dim=8, num_layers=2,
                  num_cross_attention_heads=3, cross_attention_head_dim=8, caption_channels=12, mlp_ratio=2.5,
                  norm_eps=1e-6, guidance_embeds_scale=0.1)
    model = SanaTransformer2DModel(**config, cross_attention_dim=16, sample_size=8, patch_size=1,
                                   guidance_embeds=True, qk_norm="rms_norm_across_heads", attention_bias=False,
                                   norm_elementwise_affine=False).eval()
    state = randomize(model, 7)
    torch.manual_seed(8)
    latents = torch.randn(1, 8, 4, 6)
    states = torch.randn(1, 5, 12)
    tensors = {}
    for label, t, g in (("a", 1.3, 0.45), ("b", 0.0, 0.0)):
        out = model(latents, encoder_hidden_states=states, timestep=torch.tensor([t]),
                    guidance=torch.tensor([g]), return_dict=False)[0]
        tensors[f"output.{label}"] = out.permute(0, 2, 3, 1).numpy()
    with torch.no_grad():
        caption = model.caption_norm(model.caption_projection(states))
    tensors["output.caption"] = caption.numpy()
    tensors["input.latents"] = latents.permute(0, 2, 3, 1).numpy()
    tensors["input.states"] = states.numpy()
    for key, value in state.items():
        tensors[f"weight.{key}"] = ours(key, value, lambda k: "conv_depth" not in k).numpy()
    save(tensors, config, "sana_transformer.safetensors")


def decoder_fixture():
    config = dict(latent_channels=4, attention_head_dim=4, decoder_block_out_channels=[8, 16, 16],
                  decoder_block_types=["ResBlock", "EfficientViTBlock", "EfficientViTBlock"],
                  decoder_layers_per_block=[1, 2, 1], scaling_factor=0.41407)
    model = Decoder(in_channels=3, latent_channels=4, attention_head_dim=4,
                    block_type=("ResBlock", "EfficientViTBlock", "EfficientViTBlock"),
                    block_out_channels=(8, 16, 16), layers_per_block=(1, 2, 1),
                    qkv_multiscales=((), (5,), (5,)), norm_type="rms_norm", act_fn="silu",
                    upsample_block_type="interpolate", in_shortcut=True, conv_act_fn="relu").eval()
    state = randomize(model, 9)
    torch.manual_seed(10)
    latents = torch.randn(1, 4, 5, 3)
    tensors = {}
    with torch.no_grad():
        tensors["output.pixels"] = model(latents).permute(0, 2, 3, 1).numpy()
    tensors["input.latents"] = latents.permute(0, 2, 3, 1).numpy()
    for key, value in state.items():
        # The attention's projections and the feed-forward's pointwise convolutions are linear
        # layers here; the multiscale projection stays a convolution.
        linear = lambda k: "multiscale" not in k and any(
            n in k for n in ("to_q", "to_k", "to_v", "attn.to_out", "conv_inverted", "conv_point"))
        parts = key.split(".")
        if parts[0] == "up_blocks":
            parts.insert(2, "layers")  # the level's sequential container
        tensors["weight." + ".".join(parts)] = ours(key, value, linear).numpy()
    save(tensors, config, "dcae_decoder.safetensors")


def save(tensors, config, name):
    path = os.path.join(OUT, name)
    save_file({k: np.ascontiguousarray(v, dtype=np.float32) for k, v in tensors.items()}, path,
              metadata={"config": json.dumps(config)})
    print(f"{name}: {os.path.getsize(path)} bytes", file=sys.stderr)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch.set_grad_enabled(False)
    transformer_fixture()
    decoder_fixture()
