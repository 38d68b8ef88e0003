#!/usr/bin/env python3
"""Cuts the page's display font from Liberation Sans Narrow Bold (the metrics of Arial Narrow,
with Cyrillic): Latin, Cyrillic and the punctuation the texts use, as WOFF with TrueType
outlines. A narrow face keeps the Russian navigation and the player's name on one strip."""
import os
import sys

from fontTools import subset

SOURCES = [
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
]

# Basic Latin, Latin-1, Latin Extended-A (Polish), Cyrillic, general punctuation, arrows.
UNICODES = "U+0020-007E,U+00A0-00FF,U+0100-017F,U+0400-045F,U+0490-0491,U+2010-2027,U+2030-203A,U+2116,U+2190-2193"


def main() -> int:
    out = sys.argv[1]
    source = next((p for p in SOURCES if os.path.exists(p)), None)
    if source is None:
        print("make_font: Liberation Sans Narrow Bold is missing (fonts-liberation)", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    tmp = out + ".tmp"
    subset.main([
        source,
        "--unicodes=" + UNICODES,
        "--flavor=woff",
        "--layout-features=kern,liga",
        "--no-hinting",
        "--desubroutinize",
        "--output-file=" + tmp,
    ])
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
