"""Writes the CLIP reference fixtures that tests/clip reads.

A tiny random-weight CLIP model (transformers' CLIPModel) with a small byte-level BPE vocabulary
learned here from the label prompts and a few mixed texts. The folder "tiny-clip" holds the model
as the host loads it (config.json, model.safetensors, vocab.json, merges.txt, tokenizer.json,
preprocessor_config.json); "clip_reference.safetensors" holds the inputs and outputs of the
reference (pixels, projected image and text embeddings, preprocessed pixels of a test picture);
"clip_tokens.json" holds the reference tokenizer's ids of every corpus text. Run it with the
reference venv:

    "$(tests/image/reference/reference_venv.sh)/bin/python" tests/clip/reference/make_clip_fixtures.py

The files are committed; tests never run Python.
"""

import collections
import json
import os
import re
import shutil
import sys

import numpy as np
import torch
from PIL import Image
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
OUT = os.path.join(os.path.dirname(HERE), "fixtures")
FOLDER = os.path.join(OUT, "tiny-clip")

torch.manual_seed(0)
rng = np.random.default_rng(48)


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def label_prompts():
    """Every quoted text of the host's prompt table."""
    with open(os.path.join(ROOT, "src", "clip", "picture_label_prompts.cpp"), encoding="utf-8") as f:
        text = f.read()
    return [t for t in re.findall(r'"([^"\\]*)"', text)]


MIXED = [
    "Hello, World!",
    "  multiple   spaces\tand\nnew lines  ",
    "Café déjà vu, naïve façade",
    "ÀÉÎ UPPER case Mixed",
    "numbers 12345 and 3.14159, 2nd place",
    "don't we'll they're I'm you've she'd it's",
    "emoji 🙂👍 and symbols ©®™ §",
    "日本語のテキストと中文",
    "a—dash…ellipsis «quotes» ‘single’",
    "ﬁne ligatures and Straße",
    "e\u0301 combining accent",
    "tabs\tand\u00a0no-break\u2003spaces",
    "!!!???...,,,;;;",
    "",
    " ".join(["a photo of a person wearing a swimsuit on a sunny beach"] * 12),
]

PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"""


def pre_tokens(texts):
    from tokenizers import Regex, normalizers, pre_tokenizers
    norm = normalizers.Sequence([normalizers.NFC(), normalizers.Replace(Regex(r"\s+"), " "), normalizers.Lowercase()])
    split = pre_tokenizers.Split(Regex(PATTERN), behavior="removed", invert=True)
    enc = bytes_to_unicode()
    words = collections.Counter()
    for t in texts:
        for piece, _ in split.pre_tokenize_str(norm.normalize_str(t)):
            words["".join(enc[b] for b in piece.encode("utf-8"))] += 1
    return words


def learn_merges(words, count):
    vocab = {tuple(w[:-1]) + (w[-1] + "</w>",): n for w, n in words.items() if w}
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for symbols, n in vocab.items():
            for a, b in zip(symbols, symbols[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = {}
        for symbols, n in vocab.items():
            out, i = [], 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    out.append(symbols[i] + symbols[i + 1])
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            merged[tuple(out)] = n
        vocab = merged
    return merges


def write_tokenizer(corpus):
    base = list(bytes_to_unicode().values())
    tokens = base + [t + "</w>" for t in base]
    merges = learn_merges(pre_tokens(corpus), 300)
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
    tokens += ["<|startoftext|>", "<|endoftext|>"]
    vocab = {t: i for i, t in enumerate(tokens)}
    with open(os.path.join(FOLDER, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(FOLDER, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(f"{a} {b}\n")
    from transformers import CLIPTokenizer
    tok = CLIPTokenizer(vocab=vocab, merges=merges)
    tok.save_pretrained(FOLDER)
    # save_pretrained may rewrite the vocabulary files in its own form; ours stay.
    with open(os.path.join(FOLDER, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(FOLDER, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(f"{a} {b}\n")
    for extra in ("special_tokens_map.json", "tokenizer_config.json"):
        path = os.path.join(FOLDER, extra)
        if os.path.exists(path):
            os.remove(path)
    return tok, vocab


def main():
    shutil.rmtree(FOLDER, ignore_errors=True)
    os.makedirs(FOLDER)
    prompts = label_prompts()
    corpus = prompts + MIXED
    tok, vocab = write_tokenizer(corpus)
    bos, eos = vocab["<|startoftext|>"], vocab["<|endoftext|>"]
    ids = {t: tok(t, truncation=True, max_length=77)["input_ids"] for t in corpus}
    with open(os.path.join(OUT, "clip_tokens.json"), "w", encoding="utf-8") as f:
        json.dump([{"text": t, "ids": ids[t]} for t in corpus], f, ensure_ascii=False, indent=0)

    from transformers import CLIPConfig, CLIPModel
    from transformers.models.clip.image_processing_pil_clip import CLIPImageProcessorPil
    config = CLIPConfig(
        text_config=dict(vocab_size=len(vocab), hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                         num_attention_heads=4, max_position_embeddings=77, hidden_act="quick_gelu",
                         bos_token_id=bos, eos_token_id=eos, pad_token_id=eos),
        vision_config=dict(hidden_size=48, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
                           image_size=64, patch_size=16, hidden_act="quick_gelu"),
        projection_dim=24)
    model = CLIPModel(config).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "layer_norm" in name or "layrnorm" in name or "post_layernorm" in name:
                p.copy_((1.0 if name.endswith("weight") else 0.0) + 0.1 * torch.randn_like(p))
            elif name == "logit_scale":
                p.fill_(float(np.log(100.0)))
            else:
                p.copy_(0.2 * torch.randn_like(p))
    model.save_pretrained(FOLDER, safe_serialization=True)
    processor = CLIPImageProcessorPil(size={"shortest_edge": 64}, crop_size={"height": 64, "width": 64})
    processor.save_pretrained(FOLDER)

    tensors = {}
    with torch.no_grad():
        pixels = torch.randn(2, 3, 64, 64)
        vision = model.vision_model(pixel_values=pixels)
        tensors["input.pixels"] = pixels.permute(0, 2, 3, 1).contiguous().numpy()
        tensors["output.image_embeds"] = model.visual_projection(vision.pooler_output).numpy()

        batch = tok(prompts[:6] + MIXED[:3], padding=True, truncation=True, max_length=77, return_tensors="pt")
        text = model.text_model(input_ids=batch["input_ids"], attention_mask=batch["attention_mask"])
        tensors["input.text_ids"] = batch["input_ids"].to(torch.int32).numpy()
        tensors["output.text_embeds"] = model.text_projection(text.pooler_output).numpy()

    # A picture with detail in every direction, shrunk and cropped by the reference processor.
    for name, (w, h) in {"landscape": (150, 97), "portrait": (41, 90)}.items():
        yy, xx = np.mgrid[0:h, 0:w]
        rgb = np.stack([(xx * 255 // max(w - 1, 1)), (yy * 255 // max(h - 1, 1)),
                        ((xx // 5 + yy // 3) % 2) * 200 + 20], -1).astype(np.uint8)
        rgb = np.clip(rgb.astype(int) + rng.integers(-20, 20, rgb.shape), 0, 255).astype(np.uint8)
        tensors[f"input.picture_{name}"] = rgb
        out = processor(Image.fromarray(rgb), return_tensors="np")["pixel_values"]
        tensors[f"output.pixels_{name}"] = np.ascontiguousarray(out.transpose(0, 2, 3, 1)).astype(np.float32)

    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, os.path.join(OUT, "clip_reference.safetensors"))
    for f in sorted(os.listdir(FOLDER)):
        print(f, os.path.getsize(os.path.join(FOLDER, f)), file=sys.stderr)


if __name__ == "__main__":
    main()
