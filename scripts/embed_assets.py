#!/usr/bin/env python3
"""Compresses the built web interface file by file with Brotli and writes an
assembly file that links the compressed bytes into the executable, plus a
C++ table from path to bytes, the default window icon's pixels, and the
list of the scripts' SHA-256 hashes that a content security policy would
allow them by (no policy is configured, so the list is carried and applied
nowhere)."""
import base64
import hashlib
import os
import subprocess
import sys


def png_rgba(path):
    """Decodes an 8-bit RGBA, non-interlaced PNG into raw pixels."""
    import struct
    import zlib
    data = open(path, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                sys.exit("embed_assets: the window icon must be 8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, out, stride = zlib.decompress(idat), bytearray(), w * 4
    prev = bytearray(stride)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out += line
        prev = line
    return bytes(out)


def main():
    dist, out = sys.argv[1], sys.argv[2]
    icon = png_rgba(sys.argv[3])
    # Brotli's highest quality, a few percent smaller than 9, takes about
    # eight times as long; a scratch build for the tests asks for less.
    quality = sys.argv[4] if len(sys.argv) > 4 else "11"
    os.makedirs(out, exist_ok=True)
    files = []
    for root, _, names in os.walk(dist):
        for n in sorted(names):
            full = os.path.join(root, n)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    if not any(p == "/index.html" for p, _ in files):
        sys.exit("embed_assets: web/dist has no index.html")

    blobs = os.path.join(out, "blobs")
    os.makedirs(blobs, exist_ok=True)
    asm = ['.section .rodata']
    cpp = ['#include <cstdint>', '#include <span>', '', '#include "base/assets.hpp"', '',
           'namespace ondrel { std::span<const uint8_t> default_window_icon(); }', '', 'extern "C" {']
    entries = []
    for i, (rel, full) in enumerate(files):
        br = os.path.join(blobs, f"{i}.br")
        subprocess.run(["brotli", "-f", "-q", quality, "-o", br, full], check=True)
        size = os.path.getsize(br)
        asm += [f".global ondrel_asset_{i}", ".balign 16", f"ondrel_asset_{i}:", f'.incbin "{br}"']
        cpp.append(f"extern const unsigned char ondrel_asset_{i}[];")
        entries.append(f'    {{"{rel}", ondrel_asset_{i}, {size}}},')
    asm.append('.section .note.GNU-stack,"",@progbits')
    # The blobs' digest makes the assembly text change with their content.
    whole = hashlib.sha256()
    for i in range(len(files)):
        whole.update(open(os.path.join(blobs, f"{i}.br"), "rb").read())
    asm.insert(0, "/* content " + whole.hexdigest() + " */")
    hashes = sorted("'sha256-" + base64.b64encode(hashlib.sha256(open(full, "rb").read()).digest()).decode() + "'"
                    for rel, full in files if rel.endswith(".js"))
    cpp += ['}', '', 'namespace ondrel {', '', 'namespace {',
            'const uint8_t kIcon[] = {' + ','.join(str(b) for b in icon) + '};',
            'const EmbeddedAsset kAssets[] = {'] + entries + ['};',
            'const char* const kScriptHashes[] = {'] + [f'    "{h}",' for h in hashes] + ['    nullptr};',
            '}  // namespace', '',
            'std::span<const EmbeddedAsset> embedded_asset_table() { return kAssets; }', '',
            'std::span<const char* const> embedded_script_hashes() {',
            '  return std::span(kScriptHashes, std::size(kScriptHashes) - 1);', '}', '',
            'std::span<const uint8_t> default_window_icon() { return kIcon; }', '',
            '}  // namespace ondrel', '']
    write_if_changed(os.path.join(out, "embedded_assets.S"), "\n".join(asm) + "\n")
    write_if_changed(os.path.join(out, "embedded_assets.cpp"), "\n".join(cpp))


def write_if_changed(path, text):
    if os.path.exists(path) and open(path).read() == text:
        os.utime(path)
        return
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
