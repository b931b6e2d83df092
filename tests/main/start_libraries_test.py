#!/usr/bin/env python3
"""Checks which shared libraries the host programs load before `main`.

`kelvo-headless` links the headless backend only. Should GTK, WebKitGTK or what they bring along
(GStreamer, the indicator library) come back into its link, the dynamic loader maps and relocates
them all before `main` runs, which costs more than the host's whole start-up. The window program
`kelvo` is read the same way and must need them: the check would otherwise prove nothing.

Two libraries are loaded when they are first needed, after the start: libcurl (with the thirty
libraries it brings) when the first HTTP client or page loader is built, and ICU (with its 30 MB of
data) when the first international domain name comes, which a normal start never meets.
`kelvo-headless` needs neither at its start (`kelvo` needs ICU through WebKitGTK).

Usage: start_libraries_test.py KELVO_HEADLESS KELVO
Finds the shared libraries, those they need included, with ldd.
"""
import re
import subprocess
import sys
import unittest

HEADLESS, WINDOW = sys.argv[1], sys.argv[2]

# The window backend's libraries by their file names: GTK and GDK, WebKitGTK and its
# JavaScriptCore, the indicator library of the tray, and GStreamer, which WebKitGTK plays media
# with.
WINDOW_LIBRARY = re.compile(
    r"/lib(gtk-|gdk-|webkit2gtk|javascriptcoregtk|ayatana-appindicator|gstreamer)[^/]*\.so")


def shared_libraries(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return sorted(set(re.findall(r"=> (/\S+) \(0x", out)))


def window_libraries(path):
    return [library for library in shared_libraries(path) if WINDOW_LIBRARY.search(library)]


# libcurl, and ICU's libraries: the common one and its data, and the others in case they come back.
ON_DEMAND_LIBRARY = re.compile(r"/lib(curl|icu[a-z]*)\.so")


class StartLibraries(unittest.TestCase):
    maxDiff = None

    def test_the_window_program_needs_the_window_libraries(self):
        found = window_libraries(WINDOW)
        for name in ("libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"):
            self.assertTrue(any(name in library for library in found), found)

    def test_the_headless_program_needs_no_window_library(self):
        self.assertTrue(shared_libraries(HEADLESS), "ldd found no library at all")
        self.assertEqual(window_libraries(HEADLESS), [])

    def test_the_headless_program_needs_neither_libcurl_nor_icu_at_its_start(self):
        found = [library for library in shared_libraries(HEADLESS)
                 if ON_DEMAND_LIBRARY.search(library)]
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
