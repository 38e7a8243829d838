"""Writes the T5 encoder reference that tests/video reads.

The tiny random T5 encoder GGUF that tests generate (moravel-make-fixture t5, default options)
is read here with a small GGUF reader of its own, its weights are put into the `transformers`
T5EncoderModel, and the hidden states of one prompt are computed in float64 on the CPU. The
token ids, every 8th column of the hidden states and the GGUF's SHA-256 go into a small
safetensors file. The test encodes the same prompt through llama.cpp and compares. Run with the
reference venv:

    build/default/tests/fixtures/moravel-make-fixture t5 /tmp/t5.gguf
    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/video/reference/make_t5_reference.py /tmp/t5.gguf

The file is committed; tests never run Python.
"""

import hashlib
import os
import struct
import sys

import numpy as np
import torch
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fixtures", "t5_encoder_reference.safetensors")
PROMPT = "the quick brown fox, jumps over a lazy dog. then it runs: far away from the old barn and sleeps"
COLUMN_STRIDE = 8


def read_gguf(path):
    """Metadata and float32 tensors (numpy, row-major, ggml's dimensions reversed) of a GGUF file."""
    data = open(path, "rb").read()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return values[0] if len(values) == 1 else values

    def string():
        nonlocal at
        n = take("Q")
        text = data[at:at + n].decode("utf-8")
        at += n
        return text

    scalars = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(kind):
        if kind == 8:
            return string()
        if kind == 9:
            inner, n = take("I"), take("Q")
            return [value(inner) for _ in range(n)]
        return take(scalars[kind])

    assert data[:4] == b"GGUF", "not a GGUF file"
    at = 4
    version, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    assert version == 3, version
    meta = {}
    for _ in range(n_kv):
        key = string()
        meta[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("Q") for _ in range(take("I"))]
        kind, offset = take("I"), take("Q")
        assert kind == 0, f"{name} is not F32"
        infos.append((name, dims, offset))
    alignment = meta.get("general.alignment", 32)
    start = (at + alignment - 1) // alignment * alignment
    tensors = {}
    for name, dims, offset in infos:
        count = int(np.prod(dims))
        values = np.frombuffer(data, dtype="<f4", count=count, offset=start + offset)
        tensors[name] = values.reshape(list(reversed(dims))).copy()
    return meta, tensors, hashlib.sha256(data).hexdigest()


def token_ids(tokens, text):
    """The unigram segmentation of the tiny vocabulary: a word is its first letter as a whole-word
    token ("▁t") followed by one token per further letter; punctuation is a token of its own."""
    index = {t: i for i, t in enumerate(tokens)}
    ids = []
    for word in text.split(" "):
        ids.append(index["\u2581" + word[0]])
        ids.extend(index[c] for c in word[1:])
    return ids + [index["</s>"]]


def main():
    from transformers import T5Config, T5EncoderModel

    meta, w, digest = read_gguf(sys.argv[1])
    a = "t5encoder"
    tokens = meta["tokenizer.ggml.tokens"]
    width = meta[f"{a}.embedding_length"]
    heads = meta[f"{a}.attention.head_count"]
    layers = meta[f"{a}.block_count"]
    config = T5Config(vocab_size=len(tokens), d_model=width, d_kv=meta[f"{a}.attention.key_length"],
                      d_ff=meta[f"{a}.feed_forward_length"], num_layers=layers, num_heads=heads,
                      relative_attention_num_buckets=meta[f"{a}.attention.relative_buckets_count"],
                      relative_attention_max_distance=128,
                      layer_norm_epsilon=meta[f"{a}.attention.layer_norm_rms_epsilon"],
                      feed_forward_proj="gated-gelu", dropout_rate=0.0, is_encoder_decoder=False)
    model = T5EncoderModel(config).eval().to(torch.float64)

    state = {"shared.weight": w["token_embd.weight"], "encoder.final_layer_norm.weight": w["enc.output_norm.weight"]}
    for l in range(layers):
        g, h = f"enc.blk.{l}.", f"encoder.block.{l}.layer."
        state[h + "0.layer_norm.weight"] = w[g + "attn_norm.weight"]
        for ours, theirs in (("attn_q", "q"), ("attn_k", "k"), ("attn_v", "v"), ("attn_o", "o")):
            state[h + f"0.SelfAttention.{theirs}.weight"] = w[g + ours + ".weight"]
        if l == 0:
            state[h + "0.SelfAttention.relative_attention_bias.weight"] = w[g + "attn_rel_b.weight"]
        state[h + "1.layer_norm.weight"] = w[g + "ffn_norm.weight"]
        state[h + "1.DenseReluDense.wi_0.weight"] = w[g + "ffn_gate.weight"]
        state[h + "1.DenseReluDense.wi_1.weight"] = w[g + "ffn_up.weight"]
        state[h + "1.DenseReluDense.wo.weight"] = w[g + "ffn_down.weight"]
    state["encoder.embed_tokens.weight"] = state["shared.weight"]
    missing, unexpected = model.load_state_dict({k: torch.from_numpy(v).to(torch.float64) for k, v in state.items()},
                                                strict=False)
    assert not unexpected and not missing, (missing, unexpected)

    ids = token_ids(tokens, PROMPT)
    with torch.no_grad():
        hidden = model(input_ids=torch.tensor([ids])).last_hidden_state[0].numpy()
    save_file({"tokens": np.array(ids, dtype=np.int32),
               "hidden": np.ascontiguousarray(hidden[:, ::COLUMN_STRIDE].astype(np.float32))},
              OUT, metadata={"prompt": PROMPT, "columnStride": str(COLUMN_STRIDE), "ggufSHA256": digest})
    print(f"{OUT}: {len(ids)} tokens, {os.path.getsize(OUT)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
