#!/usr/bin/env python3
"""Checks the include rules of src/: a layer uses only the layers below it, operating-system or
backend headers appear only in the platform and shell backend folders, and only the programs
(src/main) and a backend itself include that backend's headers: nothing below src/main knows which
backend it runs on.

Usage: check_layers.py SRC_DIR   (exit 1 and one line per violation when a rule is broken)
"""
import os
import re
import sys

# Each layer and the layers it may include (itself always allowed).
HOST = ["base", "platform", "url", "config", "shell", "policy", "host", "engine", "connectivity"]
ALLOWED = {
    "base": [],
    "platform": ["base"],
    "url": ["base", "platform"],
    "config": ["base", "url"],
    "shell": ["base", "platform", "url", "config"],
    "policy": HOST,
    "host": HOST,
    "engine": HOST,
    "connectivity": HOST,
    "main": HOST,
}
# Folders where operating-system and web-view headers may appear.
OS_FOLDERS = [("platform", "posix"), ("platform", "win32"), ("shell", "headless"), ("shell", "gtk"),
              ("shell", "win32"), ("shell", "linux"), ("shell", "posix")]
OS_HEADER = re.compile(
    r"^(windows\.h|winsock2\.h|ws2tcpip\.h|shlobj\.h|shellapi\.h|winhttp\.h|wincrypt\.h|"
    r"unistd\.h|fcntl\.h|pthread\.h|poll\.h|spawn\.h|dlfcn\.h|signal\.h|"
    r"sys/.*|netinet/.*|arpa/.*|gtk/.*|webkit2/.*|glib.*|gio/.*|WebView2.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# The shell's backends, each a library of its own above the shell's core, and the header of the
# build's window backend, which the window backends define.
BACKENDS = ["headless", "gtk", "win32"]
DEFAULT_BACKEND = "shell/default_backend.h"
WINDOW_BACKENDS = ["gtk", "win32"]
# The folder a backend's headers sit in, or None.
BACKEND_HEADER = re.compile(r"^shell/(" + "|".join(BACKENDS) + r")/")


def main():
    src = sys.argv[1]
    problems = []
    for root, _dirs, files in os.walk(src):
        rel = os.path.relpath(root, src)
        parts = rel.split(os.sep)
        layer = parts[0]
        if layer == ".":
            continue
        if layer not in ALLOWED:
            problems.append(f"{rel}: folder is not a known layer")
            continue
        in_os_folder = len(parts) > 1 and (parts[0], parts[1]) in OS_FOLDERS
        backend = parts[1] if layer == "shell" and len(parts) > 1 else None
        for name in files:
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    first = target.split("/")[0]
                    where = f"{os.path.relpath(path, src)}:{number}"
                    if first in ALLOWED and "/" in target:
                        if first != layer and first not in ALLOWED[layer]:
                            problems.append(f"{where}: layer '{layer}' includes '{target}'")
                    elif OS_HEADER.match(target) and not in_os_folder:
                        problems.append(f"{where}: OS header '{target}' outside a backend folder")
                    if layer == "main":
                        continue
                    header_of = BACKEND_HEADER.match(target)
                    if header_of and header_of.group(1) != backend:
                        problems.append(f"{where}: includes the {header_of.group(1)} backend's "
                                        f"'{target}' (only src/main and that backend may)")
                    elif target == DEFAULT_BACKEND and backend not in WINDOW_BACKENDS:
                        problems.append(f"{where}: includes '{target}' (only src/main and the "
                                        f"window backends may)")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
