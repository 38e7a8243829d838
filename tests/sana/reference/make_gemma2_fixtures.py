"""Writes the Gemma-2 text-encoder reference fixtures that tests/sana reads.

Tiny random-weight Gemma-2 stacks (transformers' Gemma2Model, eager attention, the only kind
that model offers besides flash and flex kernels, all three capping the attention scores) are run
on the CPU; their weights, token ids and last hidden states go into small safetensors files. The
query and key projections are drawn large enough that many attention scores exceed the cap of
50, so a stack without the cap cannot pass. Run it with the reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/sana/reference/make_gemma2_fixtures.py

The files are committed; tests never run Python.
"""

import json
import os
import sys

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import Gemma2Config, Gemma2Model

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")


def f16_exact(t):
    """Rounds to float16 values, so that the float16 run reads the same weights."""
    return t.to(torch.float16).to(torch.float32)


def build(config, softcap, dtype, state):
    model = Gemma2Model(Gemma2Config(**{**config, "attn_logit_softcapping": softcap},
                                     attn_implementation="eager")).eval()
    model.load_state_dict(state)
    return model.to(dtype)


def fixture(name, config, ids, seed):
    torch.manual_seed(seed)
    model = Gemma2Model(Gemma2Config(**config, attn_implementation="eager")).eval()
    inv_freq = 1.0 / (config["rope_parameters"]["rope_theta"] ** (np.arange(0, config["head_dim"], 2) / config["head_dim"]))
    assert np.allclose(model.rotary_emb.inv_freq.numpy(), inv_freq), "rope_theta was not taken"
    state = {}
    for key, p in model.state_dict().items():
        if "norm" in key:
            value = torch.randn_like(p) * 0.3  # offsets from one
        elif "q_proj" in key or "k_proj" in key or "embed_tokens" in key:
            # Large query and key weights: scores well past the cap.
            value = torch.randn_like(p)
        else:
            value = torch.randn_like(p) * 0.2
        state[key] = f16_exact(value)

    ids_t = torch.tensor([ids])
    outputs = {}
    with torch.no_grad():
        for label, softcap, dtype in (("f32", 50.0, torch.float32), ("f16", 50.0, torch.float16),
                                      ("cap10", 10.0, torch.float32), ("nocap", None, torch.float32)):
            out = build(config, softcap, dtype, state)(input_ids=ids_t).last_hidden_state
            outputs[f"output.{label}"] = out.float().numpy()

    tensors = {f"weight.{k}": v.numpy().astype(np.float16) for k, v in state.items()}
    tensors["input.ids"] = np.array(ids, dtype=np.int32)
    tensors.update(outputs)
    ours = {k: config[k] for k in ("hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                                   "num_key_value_heads", "head_dim", "rms_norm_eps", "query_pre_attn_scalar",
                                   "vocab_size")}
    ours["rope_theta"] = config["rope_parameters"]["rope_theta"]
    ours["attn_logit_softcapping"] = 50.0
    path = os.path.join(OUT, name)
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, path, metadata={"config": json.dumps(ours)})
    gap = np.abs(outputs["output.f32"] - outputs["output.nocap"]).max()
    print(f"{name}: {os.path.getsize(path)} bytes; cap changes the output by up to {gap:.3f}", file=sys.stderr)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch.set_grad_enabled(False)
    base = dict(hidden_size=64, intermediate_size=128, num_hidden_layers=2, head_dim=16, rms_norm_eps=1e-6,
                query_pre_attn_scalar=24, vocab_size=40, rope_parameters={"rope_type": "default", "rope_theta": 10000.0},
                sliding_window=4096, final_logit_softcapping=30.0, max_position_embeddings=256)
    ids = [2, 17, 5, 33, 22, 9, 0, 38, 11, 3, 27, 14]
    # Eight query heads over four key/value heads, and one head per key/value head.
    fixture("gemma2_gqa.safetensors", {**base, "num_attention_heads": 8, "num_key_value_heads": 4}, ids, 1)
    fixture("gemma2_mha.safetensors", {**base, "num_attention_heads": 4, "num_key_value_heads": 4}, ids, 2)
