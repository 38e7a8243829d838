"""A PyTorch RIFE flow network (channels first, torch's own interpolate, grid_sample and pixel
shuffle) with the host's key tree, for the fixture writer and the benchmark beside it.

Weights are saved in the host's layout: convolutions [out, kh, kw, in], transposed convolutions
[out, kh, kw, in] (torch keeps [in, out, kh, kw]), "beta" as [1, 1, 1, c].
"""

import torch
import torch.nn as nn
import torch.nn.functional as F

SHIPPED_WIDTHS = (192, 128, 96, 64, 32)
SCALES = (16, 8, 4, 2, 1)


def lrelu(x):
    return F.leaky_relu(x, 0.2)


class Conv(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, stride, 1)

    def forward(self, x):
        return lrelu(self.conv(x))


class ResConv(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv = nn.Conv2d(c, c, 3, 1, 1)
        self.beta = nn.Parameter(torch.ones(1, c, 1, 1))

    def forward(self, x):
        return lrelu(self.conv(x) * self.beta + x)


class Block(nn.Module):
    def __init__(self, cin, c):
        super().__init__()
        self.conv0 = nn.Sequential(Conv(cin, c // 2, 2), Conv(c // 2, c, 2))
        self.convblock = nn.Sequential(*[ResConv(c) for _ in range(8)])
        self.lastconv = nn.ConvTranspose2d(c, 4 * 13, 4, 2, 1)

    def forward(self, x, flow, scale):
        x = F.interpolate(x, scale_factor=1.0 / scale, mode="bilinear", align_corners=False)
        if flow is not None:
            flow = F.interpolate(flow, scale_factor=1.0 / scale, mode="bilinear", align_corners=False) / scale
            x = torch.cat((x, flow), 1)
        feat = self.convblock(self.conv0(x))
        tmp = F.pixel_shuffle(self.lastconv(feat), 2)
        tmp = F.interpolate(tmp, scale_factor=scale, mode="bilinear", align_corners=False)
        return tmp[:, :4] * scale, tmp[:, 4:5], tmp[:, 5:]


class Head(nn.Module):
    def __init__(self):
        super().__init__()
        self.cnn0 = nn.Conv2d(3, 16, 3, 2, 1)
        self.cnn1 = nn.Conv2d(16, 16, 3, 1, 1)
        self.cnn2 = nn.Conv2d(16, 16, 3, 1, 1)
        self.cnn3 = nn.ConvTranspose2d(16, 4, 4, 2, 1)

    def forward(self, x):
        return self.cnn3(lrelu(self.cnn2(lrelu(self.cnn1(lrelu(self.cnn0(x)))))))


def warp(img, flow):
    """Bilinear sampling at each pixel moved by flow (pixels), clamped to the border."""
    n, _, h, w = img.shape
    gx = torch.linspace(-1.0, 1.0, w).view(1, 1, 1, w).expand(n, 1, h, w)
    gy = torch.linspace(-1.0, 1.0, h).view(1, 1, h, 1).expand(n, 1, h, w)
    f = torch.cat([flow[:, 0:1] / ((w - 1) / 2.0), flow[:, 1:2] / ((h - 1) / 2.0)], 1)
    grid = (torch.cat([gx, gy], 1) + f).permute(0, 2, 3, 1)
    return F.grid_sample(img, grid, mode="bilinear", padding_mode="border", align_corners=True)


class FlowNet(nn.Module):
    def __init__(self, widths=SHIPPED_WIDTHS):
        super().__init__()
        for i, c in enumerate(widths):
            setattr(self, f"block{i}", Block(15 if i == 0 else 28, c))
        self.encode = Head()

    def forward(self, img0, img1):
        """img0, img1 [1, 3, H, W] in [0, 1], sides multiples of 64 → the midpoint [1, 3, H, W]."""
        t = torch.full_like(img0[:, :1], 0.5)
        f0, f1 = self.encode(img0), self.encode(img1)
        w0, w1, wf0, wf1 = img0, img1, f0, f1
        flow = mask = feat = None
        for i, scale in enumerate(SCALES):
            block = getattr(self, f"block{i}")
            if flow is None:
                delta, mask, feat = block(torch.cat((img0, img1, f0, f1, t), 1), None, scale)
                flow = delta
            else:
                delta, mask, feat = block(torch.cat((w0, w1, wf0, wf1, t, mask, feat), 1), flow, scale)
                flow = flow + delta
            w0, w1 = warp(img0, flow[:, :2]), warp(img1, flow[:, 2:4])
            if i < 4:
                wf0, wf1 = warp(f0, flow[:, :2]), warp(f1, flow[:, 2:4])
        self.last_flow = flow
        m = torch.sigmoid(mask)
        return w0 * m + w1 * (1 - m)


def host_weights(model):
    """The state dict in the host's layout, float32."""
    out = {}
    for key, value in model.state_dict().items():
        v = value.detach().float()
        if key.endswith(".beta"):
            v = v.permute(0, 2, 3, 1)
        elif v.ndim == 4 and (key.endswith("lastconv.weight") or key == "encode.cnn3.weight"):
            v = v.permute(1, 2, 3, 0)
        elif v.ndim == 4:
            v = v.permute(0, 2, 3, 1)
        out[key] = v.contiguous()
    return out


def pad64(x):
    """[N, C, H, W] padded with zeros at the bottom and right to multiples of 64."""
    h, w = x.shape[2:]
    return F.pad(x, (0, (w + 63) // 64 * 64 - w, 0, (h + 63) // 64 * 64 - h))
