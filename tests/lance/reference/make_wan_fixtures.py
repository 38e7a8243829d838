"""Writes the Wan autoencoder reference fixture that tests/lance reads.

A narrow random-weight AutoencoderKLWan of diffusers (the 48-channel residual variant with 2 × 2
patches, base widths 4) encodes and decodes on the CPU in float32. Its weights, renamed to the
host's key paths and turned channels-last, its inputs and its outputs go into one small safetensors
file; the tests fill the host's modules from it and compare. Run it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/lance/reference/make_wan_fixtures.py

The file is committed; tests never run Python.

diffusers decodes a single latent frame into one frame; the host decodes it into three (the first
temporal upsampling doubles it, the second turns two frames into three), so for the single-frame
cases the reference's temporal upsampling is switched to that rule here, the rest of the model
running as diffusers has it.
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

MEANS = [-0.2289, -0.0052, -0.1323, -0.2339, -0.2799, 0.0174, 0.1838, 0.1557, -0.1382, 0.0542, 0.2813, 0.0891,
         0.1570, -0.0098, 0.0375, -0.1825, -0.2246, -0.1207, -0.0698, 0.5109, 0.2665, -0.2108, -0.2158, 0.2502,
         -0.2055, -0.0322, 0.1109, 0.1567, -0.0729, 0.0899, -0.2799, -0.1230, -0.0313, -0.1649, 0.0117, 0.0723,
         -0.2839, -0.2083, -0.0520, 0.3748, 0.0152, 0.1957, 0.1433, -0.2944, 0.3573, -0.0548, -0.1681, -0.0667]
DEVIATIONS = [0.4765, 1.0364, 0.4514, 1.1677, 0.5313, 0.4990, 0.4818, 0.5013, 0.8158, 1.0344, 0.5894, 1.0901,
              0.6885, 0.6165, 0.8454, 0.4978, 0.5759, 0.3523, 0.7135, 0.6804, 0.5833, 1.4146, 0.8986, 0.5659,
              0.7069, 0.5338, 0.4889, 0.4917, 0.4069, 0.4999, 0.6866, 0.4093, 0.5709, 0.6065, 0.6415, 0.4944,
              0.5726, 1.2042, 0.5458, 1.6887, 0.3971, 1.0600, 0.3943, 0.5537, 0.5444, 0.4089, 0.7468, 0.7744]

torch.manual_seed(43)

SINGLE = [False]


def install_single_frame_rule():
    from diffusers.models.autoencoders import autoencoder_kl_wan as wan

    original = wan.WanResample.forward

    def forward(self, x, feat_cache=None, feat_idx=[0]):
        if not (SINGLE[0] and self.mode == "upsample3d" and feat_cache is not None
                and feat_cache[feat_idx[0]] is None):
            return original(self, x, feat_cache, feat_idx)
        b, c, t, h, w = x.shape
        if t < 2:
            feat_cache[feat_idx[0]] = x[:, :, -2:].clone()
            y = self.time_conv(x)
            head = None
        else:
            rest = x[:, :, 1:]
            feat_cache[feat_idx[0]] = rest[:, :, -2:].clone()
            y = self.time_conv(rest)
            head = x[:, :, :1]
        feat_idx[0] += 1
        n = y.shape[2]
        y = y.reshape(b, 2, c, n, h, w)
        y = torch.stack((y[:, 0], y[:, 1]), 3).reshape(b, c, 2 * n, h, w)
        if head is not None:
            y = torch.cat([head, y], 2)
        t = y.shape[2]
        y = y.permute(0, 2, 1, 3, 4).reshape(b * t, c, h, w)
        y = self.resample(y)
        return y.view(b, t, y.size(1), y.size(2), y.size(3)).permute(0, 2, 1, 3, 4)

    wan.WanResample.forward = forward


def f16_exact(t):
    return t.to(torch.float16).to(torch.float32)


def host_key(key):
    """diffusers' key path → the host's."""
    k = key
    k = re.sub(r"^post_quant_conv\.", "conv2.", k)
    k = re.sub(r"^quant_conv\.", "conv1.", k)
    k = re.sub(r"^(encoder|decoder)\.conv_in\.", r"\1.conv1.", k)
    k = re.sub(r"^(encoder|decoder)\.norm_out\.", r"\1.head.layer_0.", k)
    k = re.sub(r"^(encoder|decoder)\.conv_out\.", r"\1.head.layer_2.", k)
    k = k.replace("mid_block.resnets.0.", "middle.0.").replace("mid_block.attentions.0.", "middle.1.")
    k = k.replace("mid_block.resnets.1.", "middle.2.")
    k = re.sub(r"down_blocks\.(\d+)\.resnets\.(\d+)\.", r"downsamples.\1.downsamples.\2.", k)
    k = re.sub(r"down_blocks\.(\d+)\.downsampler\.", r"downsamples.\1.downsamples.2.", k)
    k = re.sub(r"up_blocks\.(\d+)\.resnets\.(\d+)\.", r"upsamples.\1.upsamples.\2.", k)
    k = re.sub(r"up_blocks\.(\d+)\.upsampler\.", r"upsamples.\1.upsamples.3.", k)
    k = k.replace("resample.1.weight", "resample_weight").replace("resample.1.bias", "resample_bias")
    k = k.replace(".norm1.", ".residual.layer_0.").replace(".conv1.", ".residual.layer_2.")
    k = k.replace(".norm2.", ".residual.layer_3.").replace(".conv2.", ".residual.layer_6.")
    k = k.replace(".conv_shortcut.", ".shortcut.")
    k = k.replace("to_qkv.weight", "to_qkv_weight").replace("to_qkv.bias", "to_qkv_bias")
    k = k.replace("proj.weight", "proj_weight").replace("proj.bias", "proj_bias")
    # The body's own first convolution was renamed above; undo the residual rename there.
    k = re.sub(r"^(encoder|decoder)\.residual\.layer_2\.", r"\1.conv1.", k)
    return k


def host_array(key, v):
    a = v.detach().numpy()
    if key.endswith("gamma"):
        return a.reshape(-1)
    if a.ndim == 5:  # [out, in, kT, kH, kW] → [out, kT, kH, kW, in]
        return a.transpose(0, 2, 3, 4, 1)
    if a.ndim == 4:  # [out, in, kH, kW] → [out, kH, kW, in]
        return a.transpose(0, 2, 3, 1)
    return a


def channels_last(t):
    """[B, C, T, H, W] → [B, T, H, W, C]."""
    return t.permute(0, 2, 3, 4, 1).contiguous().numpy()


def main():
    from diffusers import AutoencoderKLWan

    install_single_frame_rule()
    config = dict(base_dim=4, decoder_base_dim=4, z_dim=48, dim_mult=[1, 2, 4, 4], num_res_blocks=2,
                  temperal_downsample=[False, True, True], is_residual=True, in_channels=12, out_channels=12,
                  patch_size=2, scale_factor_spatial=16)
    vae = AutoencoderKLWan(**config).eval()
    with torch.no_grad():
        for name, p in vae.named_parameters():
            if name.endswith("gamma"):
                p.copy_(f16_exact(1.0 + 0.1 * torch.randn_like(p)))
            elif name.endswith("bias"):
                p.copy_(f16_exact(0.05 * torch.randn_like(p)))
            else:
                fan_in = p[0].numel()
                p.copy_(f16_exact(torch.randn_like(p) * (1.2 / fan_in) ** 0.5))
        # Keep most decoded values inside −1 … 1, where the clip does not hide differences.
        vae.decoder.conv_out.weight.mul_(0.6)
        vae.decoder.conv_out.weight.copy_(f16_exact(vae.decoder.conv_out.weight))

    tensors = {}
    for key, value in vae.state_dict().items():
        k = host_key(key)
        assert k not in tensors, k
        tensors["weight." + k] = host_array(k, value).astype(np.float16)

    mean = torch.tensor(MEANS).view(1, 48, 1, 1, 1)
    std = torch.tensor(DEVIATIONS).view(1, 48, 1, 1, 1)

    def encoded(pixels):
        with torch.no_grad():
            moments = vae.encode(pixels).latent_dist.mean
        return channels_last((moments - mean) / std)

    def decoded(latents, single):
        SINGLE[0] = single
        with torch.no_grad():
            out = vae.decode(latents, return_dict=False)[0]
        SINGLE[0] = False
        clipped = (out.abs() >= 1).float().mean().item()
        print(f"decode {tuple(latents.shape)}: {tuple(out.shape)}, clipped {clipped:.3f}", file=sys.stderr)
        return channels_last(out)

    cases = {
        # name: (pixels [B, 3, T, H, W]) for encoding
        "encode_one": f16_exact(torch.rand(1, 3, 1, 48, 32) * 2 - 1),
        "encode_nine": f16_exact(torch.rand(1, 3, 9, 32, 32) * 2 - 1),
    }
    for name, pixels in cases.items():
        tensors[f"input.{name}"] = channels_last(pixels)
        tensors[f"output.{name}"] = encoded(pixels)

    decodes = {
        # name: (latents [B, 48, T, h, w], single-frame rule)
        "decode_three": (f16_exact(torch.randn(1, 48, 3, 3, 2)), False),
        "decode_two_tiled": (f16_exact(torch.randn(1, 48, 2, 6, 7)), False),
        "decode_one": (f16_exact(torch.randn(1, 48, 1, 3, 2)), True),
        "decode_one_tiled": (f16_exact(torch.randn(1, 48, 1, 6, 6)), True),
    }
    for name, (latents, single) in decodes.items():
        tensors[f"input.{name}"] = channels_last(latents)
        tensors[f"output.{name}"] = decoded(latents, single)

    path = os.path.join(OUT, "wan_vae.safetensors")
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, path, metadata={"config": json.dumps(config)})
    print(f"wan_vae.safetensors: {os.path.getsize(path)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
