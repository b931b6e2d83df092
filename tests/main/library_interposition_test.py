#!/usr/bin/env python3
"""Checks that a program exports none of the inline C++ code that its shared libraries carry
themselves.

A library's copy of an inline function or template (a weak symbol of its dynamic table) is bound
at run time to the program's copy when the program exports one of the same name: the library then
runs the program's code on its own objects. With WebKitGTK that is JavaScriptCore releasing its
shared pointers through the program's copy, which a sanitizer build instruments and which fails its
type checks on JavaScriptCore's objects (built without type information), ending the host.

Usage: library_interposition_test.py PROGRAM
Reads dynamic symbol tables with nm and finds the shared libraries with ldd.
"""
import re
import subprocess
import sys
import unittest

PROGRAM = sys.argv[1]


def dynamic_symbols(paths, types):
    """For each of `paths`, the names of its defined dynamic symbols whose nm type is in `types`."""
    # One nm for all: nm takes a while to start.
    out = subprocess.run(["nm", "-D", "--defined-only", "-A"] + paths, check=True,
                         capture_output=True, text=True).stdout
    names = {path: set() for path in paths}
    for line in out.splitlines():
        # "PATH:ADDRESS TYPE NAME"
        where, _, rest = line.rpartition(":")
        parts = rest.split()
        if where in names and len(parts) >= 3 and parts[1] in types:
            names[where].add(parts[2].split("@")[0])
    return names


# The allocation functions, which a program replaces on purpose (kelvo's allocation-failure
# handler, the sanitizer's runtime).
REPLACEABLE = re.compile(r"^_Z(nw|na|dl|da)")
# The C++ runtime comes with the very headers the program's copies were made from, and the
# sanitizers' runtimes are there to be bound to the program.
RUNTIMES = re.compile(r"/lib(stdc\+\+|asan|ubsan|lsan|tsan|gcc_s)\.so")


def shared_libraries(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return sorted(set(re.findall(r"=> (/\S+) \(0x", out)))


class LibraryInterposition(unittest.TestCase):
    maxDiff = None

    def test_the_program_exports_no_inline_code_of_its_libraries(self):
        exported = {name for name in dynamic_symbols([PROGRAM], {"T", "W"})[PROGRAM]
                    if name.startswith("_Z") and not REPLACEABLE.match(name)}
        libraries = shared_libraries(PROGRAM)
        self.assertTrue(any("webkit2gtk" in lib for lib in libraries), libraries)
        clashes = {}
        others = [library for library in libraries if not RUNTIMES.search(library)]
        for library, weak in dynamic_symbols(others, {"W"}).items():
            shared = exported & weak
            if shared:
                clashes[library] = sorted(shared)[:10]
        self.assertEqual(clashes, {})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
