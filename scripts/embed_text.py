#!/usr/bin/env python3
"""Writes a C++ source that holds the bytes of one text file as an array.

usage: embed_text.py <input> <output.cpp> <symbol>
"""
import sys


def main():
    src, out, symbol = sys.argv[1:4]
    with open(src, "rb") as f:
        data = f.read()
    lines = []
    for i in range(0, len(data), 20):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    text = (
        "// Generated from %s; do not edit.\n"
        "#include <cstddef>\n"
        "namespace ondrel {\n"
        "extern const unsigned char %s[] = {\n%s\n  0};\n"
        "extern const std::size_t %s_size = %d;\n"
        "}  // namespace ondrel\n" % (src.rsplit("/", 1)[-1], symbol, "\n".join(lines), symbol, len(data))
    )
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    import os
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
