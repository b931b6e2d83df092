#!/usr/bin/env python3
"""Writes a C++ header that holds a text file's exact bytes as a std::string_view constant.

Usage: embed_text.py INPUT OUTPUT NAMESPACE NAME

The constant is `inline constexpr std::string_view NAME` in NAMESPACE. A line feed is written as
\\n and every other byte outside printable ASCII as a three-digit octal escape, so the file's
bytes survive unchanged whatever they are; each input line becomes one string-literal piece.
"""
import sys


def literal(chunk: bytes) -> str:
    out = []
    for b in chunk:
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, target, namespace, name = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    pieces = data.splitlines(keepends=True) or [b""]
    body = "\n    ".join(literal(p) for p in pieces)
    text = (
        f"// Generated from {source.rsplit('/', 1)[-1]} by tools/embed_text.py; do not edit.\n"
        "#pragma once\n\n#include <string_view>\n\n"
        f"namespace {namespace} {{\n\n"
        f"inline constexpr std::string_view {name} =\n    {body};\n\n"
        f"}}  // namespace {namespace}\n"
    )
    with open(target, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
