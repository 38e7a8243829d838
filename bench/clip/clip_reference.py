"""Times transformers' CLIPModel at the shipped ViT-B/32 shapes with random weights on the CPU
in float32, like clip_classify: one classification (the CLIP image processor, the vision tower,
the projection and the match against PROMPTS unit rows), or the prompt embeddings.

    python clip_reference.py picture SIDE PROMPTS ITERATIONS | prompts ROWS LENGTH ITERATIONS
"""
import os
import sys
import time

import numpy as np
import torch
from PIL import Image
from transformers import CLIPConfig, CLIPModel
from transformers.models.clip.image_processing_pil_clip import CLIPImageProcessorPil

torch.set_grad_enabled(False)
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "4")))


def median(iterations, run):
    run()
    run()
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def main():
    mode = sys.argv[1]
    model = CLIPModel(CLIPConfig()).eval()
    if mode == "picture":
        side, prompts, iterations = (int(a) for a in sys.argv[2:5])
        values = (np.arange(side * side * 3, dtype=np.uint64) * 2654435761 >> 24) % 256
        picture = Image.fromarray(values.astype(np.uint8).reshape(side, side, 3))
        processor = CLIPImageProcessorPil()
        text = torch.nn.functional.normalize(torch.randn(prompts, 512), dim=-1)

        def run():
            pixels = processor(picture, return_tensors="pt")["pixel_values"]
            image = model.visual_projection(model.vision_model(pixel_values=pixels).pooler_output)
            image = image / image.norm(dim=-1, keepdim=True)
            return image @ text.T

        seconds = median(iterations, run)
    else:
        rows, length, iterations = (int(a) for a in sys.argv[2:5])
        ids = torch.tensor([[49406] + [300 + (r * 131 + t * 17) % 40000 for t in range(1, length - 1)] + [49407]
                            for r in range(rows)])
        seconds = median(iterations, lambda: model.text_projection(model.text_model(input_ids=ids).pooler_output))
    print(f"{seconds:.5f}")


main()
