"""Times diffusers' AutoencoderKLWan decode at the shipped widths with random weights on the CPU in
float32, for bench/lance/wan.sh: prints the mean seconds of the timed decodes after one warm decode
and torch's threads.

    wan_reference.py SIDE LATENT_FRAMES ITERATIONS

ITERATIONS 0: one cold decode, as lance_wan_decode does.
"""

import sys
import time

import torch


def main():
    from diffusers import AutoencoderKLWan

    side, frames, iterations = (int(a) for a in sys.argv[1:4])
    torch.manual_seed(0)
    vae = AutoencoderKLWan(base_dim=160, decoder_base_dim=256, z_dim=48, dim_mult=[1, 2, 4, 4], num_res_blocks=2,
                           temperal_downsample=[False, True, True], is_residual=True, in_channels=12,
                           out_channels=12, patch_size=2, scale_factor_spatial=16).eval()
    vae.encoder = None  # only the decoder is timed
    latents = torch.randn(1, 48, frames, side // 16, side // 16)
    with torch.no_grad():
        if iterations > 0:
            vae.decode(latents, return_dict=False)
        start = time.perf_counter()
        for _ in range(max(iterations, 1)):
            vae.decode(latents, return_dict=False)
    print(f"{(time.perf_counter() - start) / max(iterations, 1):.4f} {torch.get_num_threads()}")


if __name__ == "__main__":
    main()
