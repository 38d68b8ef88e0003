#!/usr/bin/env python3
"""Draws the page's raster pictures into the given folder: the logo (PNG), the window frame, the
dialog plate and three main-button faces (JPEG) and the caption-button sprite (GIF). Every
random texture comes from a fixed seed, so a rebuild gives the same files."""
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter


def noise(size, seed, scale=(1, 1)):
    """Uniform grey noise; `scale` stretches it (a wide x makes horizontal brush strokes)."""
    w, h = size
    sw, sh = max(1, w // scale[0]), max(1, h // scale[1])
    rng = random.Random(seed)
    img = Image.frombytes("L", (sw, sh), rng.randbytes(sw * sh))
    return img.resize((w, h), Image.BILINEAR) if (sw, sh) != (w, h) else img


def tint(grey, dark, light):
    """Maps a grey image onto the range between two colours."""
    return Image.merge("RGB", [grey.point(lambda v, a=a, b=b: a + (b - a) * v // 255) for a, b in zip(dark, light)])


def shade(img, amount):
    """Multiplies by a grey level (1.0 keeps the picture)."""
    level = int(max(0, min(255, 255 * amount)))
    return ImageChops.multiply(img, Image.new("RGB", img.size, (level,) * 3))


def save_jpeg(img, path):
    img.save(path, "JPEG", quality=90, optimize=True, subsampling=0)


def logo(path):
    # Drawn at twice the size and scaled down for smooth edges.
    s = 2048
    c = s // 2
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((c - 1000, c - 1000, c + 1000, c + 1000), fill=(255, 255, 255, 255))
    d.ellipse((c - 936, c - 936, c + 936, c + 936), fill=(8, 8, 8, 255))
    # Scratches on the disc: thin pale strokes, kept inside the rim.
    scratches = Image.new("L", (s, s), 0)
    sd = ImageDraw.Draw(scratches)
    rng = random.Random(7)
    for _ in range(220):
        a = rng.uniform(0, math.tau)
        r = rng.uniform(0, 880)
        x, y = c + r * math.cos(a), c + r * math.sin(a)
        length = rng.uniform(30, 260)
        b = rng.uniform(-0.5, 0.5) + (0.35 if rng.random() < 0.7 else 1.9)
        sd.line((x, y, x + length * math.cos(b), y + length * math.sin(b)), fill=rng.randint(20, 70),
                width=rng.choice((2, 2, 3, 4)))
    disc = Image.new("L", (s, s), 0)
    ImageDraw.Draw(disc).ellipse((c - 930, c - 930, c + 930, c + 930), fill=255)
    scratches = ImageChops.multiply(scratches, disc)
    img.paste((120, 120, 120, 255), (0, 0), scratches)
    # The tank, side on: tracks, hull, turret, gun.
    white = (255, 255, 255, 255)
    d.rounded_rectangle((440, 1330, 1610, 1500), radius=85, fill=white)
    d.polygon([(470, 1330), (560, 1130), (1500, 1130), (1600, 1330)], fill=white)
    d.polygon([(760, 1130), (820, 900), (1230, 900), (1300, 1130)], fill=white)
    d.rounded_rectangle((930, 830, 1110, 910), radius=20, fill=white)
    d.rounded_rectangle((1250, 960, 1770, 1030), radius=18, fill=white)
    d.rounded_rectangle((1720, 940, 1790, 1050), radius=12, fill=white)
    for i in range(7):
        x = 540 + i * 162
        d.ellipse((x - 52, 1363, x + 52, 1467), fill=(8, 8, 8, 255))
        d.ellipse((x - 22, 1393, x + 22, 1437), fill=white)
    d.rectangle((470, 1315, 1600, 1335), fill=(8, 8, 8, 255))
    # Kept at the largest size the page shows it (the news watermark, 200 px) at twice the
    # pixel density: the web process holds every picture decoded, and 1024 x 1024 held 4 MB.
    img.resize((400, 400), Image.LANCZOS).save(path, "PNG", optimize=True)


def frame(path):
    w, h = 800, 600
    brushed = noise((w, h), 11, scale=(40, 1))
    grain = noise((w, h), 12)
    base = tint(Image.blend(brushed, grain, 0.3), (38, 31, 20), (96, 78, 50))
    # A soft diagonal sheen across the bands.
    sheen = Image.new("L", (w, h))
    sheen.putdata([int(255 * (0.55 + 0.45 * math.cos((x + y) / (w + h) * math.pi * 2.2 - 0.6)) ** 2)
                   for y in range(h) for x in range(w)])
    img = ImageChops.multiply(base, Image.merge("RGB", [sheen.point(lambda v: 150 + v * 105 // 255)] * 3))
    d = ImageDraw.Draw(img)
    # The caption band is lighter: its title text is black.
    top = tint(noise((w, 26), 13, scale=(40, 1)), (120, 104, 72), (168, 148, 104))
    img.paste(top, (0, 0))
    d.line((0, 0, w, 0), fill=(196, 178, 132))
    d.rectangle((0, 0, w - 1, h - 1), outline=(14, 12, 8))
    # Black centre with a bevelled edge.
    d.rectangle((12, 26, w - 13, h - 75), fill=(0, 0, 0))
    d.line((11, 25, w - 12, 25), fill=(22, 19, 13))
    d.line((11, 25, 11, h - 74), fill=(22, 19, 13))
    d.line((12, h - 74, w - 12, h - 74), fill=(132, 112, 76))
    d.line((w - 12, 26, w - 12, h - 74), fill=(110, 94, 64))
    d.line((0, h - 74 + 1, w, h - 74 + 1), fill=(20, 17, 11))
    save_jpeg(img, path)


def dialog(path):
    w, h = 467, 233
    grain = Image.blend(noise((w, h), 21), noise((w, h), 22, scale=(3, 3)), 0.5).filter(ImageFilter.SMOOTH)
    save_jpeg(tint(grain, (72, 66, 54), (110, 101, 85)), path)


def button_face(path, top, bottom, seed):
    w, h = 129, 32
    grad = Image.new("RGB", (w, h))
    grad.putdata([tuple(top[i] + (bottom[i] - top[i]) * y // (h - 1) for i in range(3)) for y in range(h) for _ in range(w)])
    texture = noise((w, h), seed).point(lambda v: 225 + v * 30 // 255)
    img = ImageChops.multiply(grad, Image.merge("RGB", [texture] * 3))
    d = ImageDraw.Draw(img)
    light = tuple(min(255, v + 60) for v in top)
    dark = tuple(v // 2 for v in bottom)
    d.line((2, 1, w - 3, 1), fill=light)
    d.line((1, 2, 1, h - 3), fill=tuple(min(255, v + 30) for v in top))
    d.line((2, h - 2, w - 3, h - 2), fill=dark)
    d.line((w - 2, 2, w - 2, h - 3), fill=dark)
    d.rectangle((0, 0, w - 1, h - 1), outline=(10, 10, 10))
    save_jpeg(img, path)


def sprite(path):
    # Rows: close, minimise, settings; columns: normal, hover, a darker unused variant.
    colours = [(30, 29, 22), (208, 122, 28), (0, 0, 0)]
    img = Image.new("P", (60, 60), 0)
    img.putpalette([255, 0, 255] + [v for c in colours for v in c] + [0, 0, 0] * 252)
    d = ImageDraw.Draw(img)
    for col in range(3):
        ink = col + 1
        x, y = col * 20, 0
        d.line((x + 5, y + 5, x + 14, y + 14), fill=ink, width=3)
        d.line((x + 14, y + 5, x + 5, y + 14), fill=ink, width=3)
        y = 20
        d.rectangle((x + 4, y + 12, x + 15, y + 14), fill=ink)
        y = 40
        # A spanner: an open jaw at the top right, the handle down to the left.
        d.line((x + 5, y + 15, x + 11, y + 9), fill=ink, width=3)
        d.ellipse((x + 9, y + 3, x + 16, y + 10), fill=ink)
        d.rectangle((x + 12, y + 3, x + 14, y + 6), fill=0)
    img.save(path, "GIF", transparency=0, optimize=False)


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pictures = {
        "logo.png": logo,
        "bg_frame.jpg": frame,
        "dialog.jpg": dialog,
        "btn-continue.jpg": lambda p: button_face(p, (96, 98, 214), (44, 40, 128), 31),
        "btn-cancel.jpg": lambda p: button_face(p, (196, 116, 58), (104, 52, 20), 32),
        "btn-wait.jpg": lambda p: button_face(p, (112, 112, 106), (58, 58, 55), 33),
        "system-buttons.gif": sprite,
    }
    for name, draw in pictures.items():
        tmp = os.path.join(out, name + ".tmp")
        target = os.path.join(out, name)
        draw(tmp)
        os.replace(tmp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
