#!/usr/bin/env python3
"""Turns the page's build folder into C++ constant data: every file as one Brotli stream, the CSP
hash source of every script file (for every document) and of each HTML file's inline scripts.

usage: embed_page.py <dist folder> <output .cpp>
"""
import base64
import hashlib
import os
import re
import sys

import brotli

INLINE_SCRIPT = re.compile(r"<script(?![^>]*\bsrc=)[^>]*>(.*?)</script>", re.S | re.I)


def hash_source(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


def c_bytes(data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]))
    return ",\n".join(lines) if lines else "0"


def c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main() -> int:
    root, out = sys.argv[1], sys.argv[2]
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                key = "/" + os.path.relpath(path, root).replace(os.sep, "/")
                files.append((key, path))
    files.sort()
    if not any(key == "/index.html" for key, _ in files):
        print(f"embed_page: {root} has no index.html", file=sys.stderr)
        return 1

    shared_hashes = []
    document_hashes = []
    parts = ["// Generated from the page's build folder; do not edit.",
             '#include "core/context.hpp"', "", "namespace krvn {", "namespace {", ""]
    table = []
    for index, (key, path) in enumerate(files):
        with open(path, "rb") as f:
            plain = f.read()
        packed = brotli.compress(plain, quality=11)
        parts.append(f"const unsigned char kFile{index}[] = {{\n{c_bytes(packed)}}};")
        table.append(f"    {{{c_string(key)}, {{reinterpret_cast<const char*>(kFile{index}), "
                     f"{len(packed)}}}, {len(plain)}}},")
        if key.endswith(".js"):
            shared_hashes.append(hash_source(plain))
        if key.endswith(".html"):
            inline = [hash_source(m.group(1).encode())
                      for m in INLINE_SCRIPT.finditer(plain.decode()) if m.group(1).strip()]
            document_hashes.append((key, inline))

    parts += ["", "}  // namespace", "", "const EmbeddedFile kEmbeddedFiles[] = {", *table, "};",
              f"const std::size_t kEmbeddedFileCount = {len(files)};", ""]
    parts += ["const std::string_view kEmbeddedScriptHashes[] = {"]
    parts += [f"    {c_string(h)}," for h in shared_hashes] or ['    "",']
    parts += ["};", f"const std::size_t kEmbeddedScriptHashCount = {len(shared_hashes)};", ""]
    # One row per (document, hash); a document without inline scripts gets a row with an
    # empty hash so that its (empty) list still exists.
    rows = []
    for key, hashes in document_hashes:
        if hashes:
            rows += [f"    {{{c_string(key)}, {c_string(h)}}}," for h in hashes]
        else:
            rows.append(f"    {{{c_string(key)}, {{}}}},")
    parts += ["const EmbeddedDocumentHash kEmbeddedDocumentHashes[] = {", *rows, "};",
              f"const std::size_t kEmbeddedDocumentHashCount = {len(rows)};", "",
              "}  // namespace krvn", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(parts))
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
