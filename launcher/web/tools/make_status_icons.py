#!/usr/bin/env python3
"""Draws the client footer's five state pictures (32 by 32 GIFs on a dark bevelled square) and
writes them as data URLs into a TypeScript module:
    python3 tools/make_status_icons.py src/client/statusIcons.gen.ts
The shapes are sampled 4 x 4 per pixel and blended over the square, then reduced to the
palette the pictures use."""
import base64
import math
import sys

SIZE = 32
SAMPLES = 4


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


# Each drawing is a list of (colour, inside(x, y)) layers, painted in order.
def cross():
    red = (224, 56, 46)
    return [(red, lambda x, y: seg_dist(x, y, 10, 10, 22, 22) < 2.2 or seg_dist(x, y, 22, 10, 10, 22) < 2.2)]


def globe():
    blue, light, stand = (47, 111, 181), (150, 196, 240), (168, 164, 140)
    def grid(x, y):
        d = math.hypot(x - 16, y - 14)
        if d > 8.6:
            return False
        ring = abs(d - 8) < 0.7
        equator = abs(y - 14) < 0.5
        meridian = abs(abs(x - 16) - 4.5 * math.sqrt(max(0.0, 1 - ((y - 14) / 8) ** 2))) < 0.5
        return ring or equator or meridian or abs(x - 16) < 0.5
    return [
        (blue, lambda x, y: math.hypot(x - 16, y - 14) < 8),
        (light, grid),
        (stand, lambda x, y: (abs(x - 16) < 1 and 22 <= y < 26) or (11 <= x < 21 and 25 <= y < 27)),
    ]


def folder():
    olive, edge = (138, 138, 58), (201, 196, 122)
    def body(x, y):
        return (7 <= x < 25 and 12 <= y < 24) or (7 <= x < 14 and 10 <= y < 12)
    def outline(x, y):
        return body(x, y) and not ((8 <= x < 24 and 13 <= y < 23) or (8 <= x < 13 and 11 <= y < 13))
    return [(olive, body), (edge, outline)]


def lamp():
    glow, green, shine = (53, 160, 48), (126, 227, 90), (212, 255, 184)
    return [
        (mix((31, 37, 23), glow, 0.45), lambda x, y: math.hypot(x - 16, y - 16) < 10),
        (green, lambda x, y: math.hypot(x - 16, y - 16) < 6.5),
        (shine, lambda x, y: math.hypot(x - 14, y - 14) < 2),
    ]


def gear():
    grey = (168, 164, 140)
    def teeth(x, y):
        d = math.hypot(x - 16, y - 16)
        a = math.atan2(y - 16, x - 16)
        tooth = math.cos(8 * a) > 0.3
        return (5.5 < d < 9.5 and tooth) or (5.5 < d < 7.5)
    return [(grey, teeth), (grey, lambda x, y: 2.2 < math.hypot(x - 16, y - 16) < 3.6)]


BACK, LIGHT_EDGE, DARK_EDGE = (31, 37, 23), (58, 67, 48), (0, 0, 0)


def render(layers):
    pixels = []
    for py in range(SIZE):
        for px in range(SIZE):
            if px == 0 or py == 0:
                colour = LIGHT_EDGE
            elif px == SIZE - 1 or py == SIZE - 1:
                colour = DARK_EDGE
            else:
                colour = BACK
                for paint, inside in layers:
                    hits = sum(
                        inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                        for sx in range(SAMPLES)
                        for sy in range(SAMPLES)
                    )
                    if hits:
                        colour = mix(colour, paint, hits / SAMPLES ** 2)
            pixels.append(colour)
    return pixels


def gif(pixels):
    palette = sorted(set(pixels))
    if len(palette) > 256:
        raise SystemExit("make_status_icons: more than 256 colours")
    index = {c: i for i, c in enumerate(palette)}
    table = b"".join(bytes(c) for c in palette) + bytes(3 * (256 - len(palette)))
    # LZW with 8-bit codes: a clear code every 128 pixels keeps every code 9 bits wide, so no
    # compression table is needed and every decoder reads it the same way.
    codes = []
    for start in range(0, len(pixels), 128):
        codes.append(256)
        codes.extend(index[c] for c in pixels[start:start + 128])
    codes.append(257)
    bits, nbits, data = 0, 0, bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return (
        b"GIF89a" + SIZE.to_bytes(2, "little") * 2 + bytes([0xF7, 0, 0]) + table
        + b"," + bytes(4) + SIZE.to_bytes(2, "little") * 2 + b"\x00"
        + b"\x08" + blocks + b"\x00;"
    )


ICONS = {"error": cross, "download": globe, "verify": folder, "ready": lamp, "idle": gear}


def main() -> int:
    out = sys.argv[1]
    lines = [
        "// Made by tools/make_status_icons.py; run it again to change a picture.",
        "export const STATUS_GIFS = {",
    ]
    for name, drawing in ICONS.items():
        data = base64.b64encode(gif(render(drawing()))).decode()
        lines.append(f"  {name}: 'data:image/gif;base64,{data}',")
    lines.append("} as const;")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
