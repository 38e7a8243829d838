"""Prompt tokens per second of transformers' Gemma2Model (eager attention, float32, CPU) at the
shapes of sana_gemma2_encoder, random weights:

    python gemma2_reference.py LAYERS TOKENS ITERATIONS
"""
import os
import statistics
import sys
import time

import torch
from transformers import Gemma2Config, Gemma2Model

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))

layers, tokens, iterations = (int(a) for a in sys.argv[1:4])
config = Gemma2Config(hidden_size=2304, intermediate_size=9216, num_hidden_layers=layers, num_attention_heads=8,
                      num_key_value_heads=4, head_dim=256, rms_norm_eps=1e-6, query_pre_attn_scalar=256,
                      attn_logit_softcapping=50.0, vocab_size=4096,
                      rope_parameters={"rope_type": "default", "rope_theta": 10000.0},
                      attn_implementation="eager")
model = Gemma2Model(config).eval()
ids = torch.tensor([[2 + (i * 7919) % 4000 for i in range(tokens)]])
seconds = []
for i in range(iterations + 1):
    start = time.perf_counter()
    model(input_ids=ids, use_cache=False)
    if i > 0:  # the first run warms up
        seconds.append(time.perf_counter() - start)
print(f"{tokens / statistics.median(seconds):.2f}")
