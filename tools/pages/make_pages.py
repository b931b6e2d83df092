#!/usr/bin/env python3
"""Writes the six status pages and the design-token sheet into the front-end folder.

The status pages are one page frame with two style variants (the shell pages and the host's
engine pages) filled in with a title, a heading and one or two content lines; the seal comes from
seal.svg (make_seal.py). The token sheet is written from the token tables below, so its three
copies of the colour tokens cannot drift apart.

Usage: make_pages.py [--check] DIST_DIR
  writes the files, or with --check fails when a file in DIST_DIR differs from what it makes.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The shell replaces this text by a fresh nonce in every response; it must stay equal to
# `kelvo::config::style_nonce_placeholder`.
STYLE_NONCE_PLACEHOLDER = "__KELVO_STYLE_NONCE_VALUE__"

# ---------------------------------------------------------------------------------------------
# Status pages

STYLE_SHELL = [
    ":root{color-scheme:light dark;--paper:#F5F4EF;--ink:#191814}",
    "@media screen and (prefers-color-scheme: dark){",
    ":root{color-scheme:dark;--paper:#1B2440;--ink:#EEF1F7}}",
    "*,*::before,*::after{box-sizing:border-box}",
    "body{font-family:system-ui,'Segoe UI',sans-serif;margin:0;display:grid;place-items:center;",
    "min-height:100vh;background:var(--paper);color:var(--ink);text-align:center;padding:2rem}",
    "main{max-width:34rem}h1{font-size:1.5rem;margin:0 0 1rem;line-height:1.7}",
    "a{display:inline-block;padding:.6rem 1.4rem;border:1px solid currentColor;border-radius:.5rem;",
    "color:inherit;text-decoration:none}",
    ".brand-seal{display:block;margin:0 auto 1.5rem;height:34px;width:auto;color:#3D34A8}",
    "@media screen and (prefers-color-scheme: dark){",
    ".brand-seal{color:#F6F7F4}}",
]

# The engine pages drop the box-sizing and link rules and space their paragraphs instead.
STYLE_HOST = STYLE_SHELL[0:3] + STYLE_SHELL[4:6] + [
    "main{max-width:34rem}h1{font-size:1.5rem;margin:0 0 1rem}p{line-height:1.9;margin:0 0 .75rem}",
] + STYLE_SHELL[9:12]

ENGINE_NEXT = "أغلق البرنامج وافتحه من جديد. إن تكرّر العطل فأبلغ الدعم بأن محرّك الفحص لا يبدأ."
ENGINE_FAILED_TITLE = "تعذّر تشغيل محرّك الفحص"

# (file, variant, heading, content lines)
STATUS_PAGES = [
    ("starting.html", "shell", "جارٍ فتح كلفو", [""]),
    ("scanner-starting.html", "host", "جارٍ تشغيل محرّك الفحص",
     ["", '<p id="host-next"></p>']),
    ("engine-failed.html", "host", ENGINE_FAILED_TITLE, [
        '<p id="host-lead">لم يستجب محرّك الفحص خلال عشر ثوانٍ. لم يُقرأ أي ملف ولم يُرسل شيء.</p>',
        f'<p id="host-next">{ENGINE_NEXT}</p>',
    ]),
    ("engine-unavailable.html", "host", ENGINE_FAILED_TITLE, [
        '<p id="host-lead">لم يبدأ محرّك الفحص على هذا الجهاز. لم يُقرأ أي ملف ولم يُرسل شيء.</p>',
        f'<p id="host-next">{ENGINE_NEXT}</p>',
    ]),
    ("engine-lost.html", "host", "انقطع الاتصال بمحرّك الفحص", [
        '<p id="host-lead">انقطع الاتصال بمحرّك الفحص أثناء العمل؛ أغلق البرنامج وافتحه من جديد.</p>',
        '<p id="host-next"></p>',
    ]),
    ("offline.html", "shell", "لا اتصال — سيعود التطبيق عندما تعود الشبكة",
     ['<p><a id="shell-retry" href="starting.html">أعد المحاولة</a></p>']),
]


def status_page(seal, variant, heading, content):
    style = STYLE_SHELL if variant == "shell" else STYLE_HOST
    lines = [
        '<!DOCTYPE html><html lang="ar" dir="rtl"><head>',
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{heading}</title>",
        '<link rel="stylesheet" href="tokens.css">',
        f'<style nonce="{STYLE_NONCE_PLACEHOLDER}">',
        *style,
        "</style>",
        "</head>",
        "<body><main>",
        seal,
        f'<h1 id="{variant}-title">{heading}</h1>',
        *content,
        "</main>",
        "</body></html>",
    ]
    return "\n".join(lines)  # the last line has no line end


# ---------------------------------------------------------------------------------------------
# Design tokens

# (label, description, [(property, light, dark)]); rule 1 carries the description, the dark
# copies only the label.
COLOUR_GROUPS = [
    ("Ground and ink", "the page ground, a sunken ground, a raised surface, three inks from\n"
     "strongest to weakest, the hairline rule and a stronger rule.", [
        ("--paper", "#f5f4ef", "#1b2440"),
        ("--sunk", "#edebe4", "#18203a"),
        ("--surface", "#ffffff", "#1f2848"),
        ("--ink", "#191814", "#eef1f7"),
        ("--ink-2", "#45423a", "#d9deea"),
        ("--ink-3", "#6b675c", "#aeb6cc"),
        ("--rule", "#dedbd1", "#3a466e"),
        ("--rule-strong", "#c4c0b4", "#4e5b87"),
    ]),
    ("Accent", "the one accent colour, what is drawn on it, and its soft wash.", [
        ("--accent", "#0e3d46", "#31adc0"),
        ("--accent-on", "#ffffff", "#1b2440"),
        ("--accent-soft", "#e4eef0", "#1d324d"),
    ]),
    ("Client states", "the five client states, cancelled and the late tag; the strong\n"
     "colours, then their soft washes in the same order.", [
        ("--state-needs-you", "#855c01", "#f6a10e"),
        ("--state-with-us", "#325bb6", "#98cefa"),
        ("--state-with-lawyer", "#5a235f", "#a57afa"),
        ("--state-waiting-external", "#3f6f77", "#b3e2da"),
        ("--state-done", "#327358", "#c3f3b3"),
        ("--state-cancelled", "#4a333b", "#af8ea5"),
        ("--tag-late", "#721215", "#ce8674"),
        ("--state-needs-you-soft", "#f8f1ea", "#31313b"),
        ("--state-with-us-soft", "#f1f1fa", "#283553"),
        ("--state-with-lawyer-soft", "#f7f0f7", "#221f48"),
        ("--state-waiting-external-soft", "#e8f4f7", "#2a374f"),
        ("--state-done-soft", "#eaf5ef", "#2c394c"),
        ("--state-cancelled-soft", "#fbeff3", "#29263e"),
        ("--tag-late-soft", "#fcefee", "#2e2838"),
    ]),
    ("Film", "the focal violet, struck-out and inserted text, the impact chips, card and\n"
     "rules, the stamp and the film's shadow; then the operations console.", [
        ("--film-violet", "#3d34a8", "#9993e9"),
        ("--film-violet-soft", "#f1effd", "#2a2f63"),
        ("--film-del", "#a3271f", "#ffb4b4"),
        ("--film-ins", "#1e6f4a", "#c9f1d2"),
        ("--film-ins-wash", "#e4f1ea", "#1f3b2a"),
        ("--film-hi", "#a3271f", "#ffb4b4"),
        ("--film-hi-wash", "#f6e4e4", "#4a1f24"),
        ("--film-med", "#7a4d00", "#ffd58a"),
        ("--film-med-wash", "#f7ecd6", "#4a3a14"),
        ("--film-card", "#ffffff", "#232c4c"),
        ("--film-rule", "#dcddd7", "#2c365a"),
        ("--film-hair", "#e8e9e4", "#26305a"),
        ("--film-stamp", "#3d34a8", "#c7c2ff"),
        ("--film-stamp-wash", "rgba(246, 247, 244, 0.94)", "rgba(27, 36, 64, 0.94)"),
        ("--film-stamp-shadow", "rgba(61, 52, 168, 0.18)", "rgba(0, 0, 0, 0.35)"),
        ("--film-shadow", "rgba(27, 36, 64, 0.1)", "rgba(0, 0, 0, 0.35)"),
        ("--film-canvas", "#f6f7f4", "#1b2440"),
        ("--film-ink", "#1b2440", "#eef1f7"),
        ("--film-muted", "#5e6470", "#b7bdcc"),
        ("--film-violet-strong", "#2a2380", "#c7c2ff"),
        ("--film-on-violet", "#f6f7f4", "#141b33"),
        ("--film-chrome", "#1b2440", "#141b33"),
        ("--film-chrome-text", "#f6f7f4", "#eef1f7"),
        ("--film-chrome-muted", "#c9cde0", "#b7bdcc"),
        ("--film-chrome-rule", "rgba(246, 247, 244, 0.18)", "rgba(238, 241, 247, 0.14)"),
    ]),
    ("Semantic", "danger, warning, success and information.", [
        ("--danger", "#a8271c", "#fc879c"),
        ("--warning", "#7f4104", "#f3a573"),
        ("--success", "#065c25", "#2abe81"),
        ("--info", "#114071", "#86a0d8"),
    ]),
]

SHADOW_GROUP = ("Shadows", "a hairline rule along the lower edge in the rule colour, and a\n"
                "two-layer raise.", [
    ("--shadow-hairline", "0 1px 0 0 #dedbd1", "0 1px 0 0 #3A466E"),
    ("--shadow-raise",
     "0 16px 40px -16px rgba(25, 24, 20, 0.28),\n0 2px 6px -2px rgba(25, 24, 20, 0.12)",
     "0 16px 40px -16px rgba(6, 9, 20, 0.6),\n0 2px 6px -2px rgba(6, 9, 20, 0.4)"),
])

BRAND_SANS = '"Kelvo Arabic Sans"'
BRAND_DISPLAY = '"Kelvo Arabic Display"'
BRAND_TEXT = '"Kelvo Arabic Text"'
PLEX = '"IBM Plex Sans Arabic"'

# Tokens with one value in every theme, after the colours (the shadows sit between them).
PLAIN_BEFORE_SHADOWS = [
    ("Spacing", "a 4-point scale; --space-N is N times 0.25rem.", [
        ("--space-0", "0"), ("--space-1", "0.25rem"), ("--space-2", "0.5rem"),
        ("--space-3", "0.75rem"), ("--space-4", "1rem"), ("--space-5", "1.25rem"),
        ("--space-6", "1.5rem"), ("--space-8", "2rem"), ("--space-10", "2.5rem"),
        ("--space-12", "3rem"), ("--space-16", "4rem"), ("--space-20", "5rem"),
    ]),
    ("Radii", "corners, from square to a pill.", [
        ("--radius-none", "0"), ("--radius-sm", "2px"), ("--radius-md", "4px"),
        ("--radius-lg", "8px"), ("--radius-pill", "999px"),
    ]),
]
PLAIN_AFTER_SHADOWS = [
    ("Type scale", "set for Arabic text. Size and unitless line height per level, then\n"
     "letter spacing. The display size grows with the viewport from 2rem to 2.75rem.", [
        ("--fs-display", "clamp(2rem, 1.35rem + 2.1vw, 2.75rem)"), ("--lh-display", "1.22"),
        ("--fs-title", "1.5rem"), ("--lh-title", "1.3"),
        ("--fs-h2", "1.1875rem"), ("--lh-h2", "1.4"),
        ("--fs-h3", "1.0625rem"), ("--lh-h3", "1.45"),
        ("--fs-body", "0.9688rem"), ("--lh-body", "1.75"),
        ("--fs-ui", "0.875rem"), ("--lh-ui", "1.5"),
        ("--fs-sm", "0.8125rem"), ("--lh-sm", "1.5"),
        ("--fs-xs", "0.75rem"), ("--lh-xs", "1.45"),
        ("--track-tight", "-0.006em"), ("--track-wide", "0.08em"),
    ]),
    ("Motion", "three transition durations, one turn of a spinner, and the easing curve.", [
        ("--motion-fast", "120ms"), ("--motion-base", "170ms"), ("--motion-slow", "220ms"),
        ("--motion-spin", "640ms"), ("--ease", "cubic-bezier(0.2, 0.65, 0.25, 1)"),
    ]),
    ("Layout", "page gutter, reading measure, widest content, rail line and hairline.", [
        ("--gutter", "4.5rem"), ("--measure", "72ch"), ("--max-width", "76rem"),
        ("--rail", "3px"), ("--hairline", "1px"),
    ]),
    ("Font stacks", "the brand family is named, not loaded; without it every stack falls\n"
     "back to IBM Plex Sans Arabic before any serif.", [
        ("--font-ui", f'{BRAND_SANS}, {PLEX}, ui-sans-serif, system-ui, "Segoe UI", sans-serif'),
        ("--font-display", f"{BRAND_DISPLAY}, {PLEX}, ui-serif, Georgia, serif"),
        ("--font-text", f"{BRAND_TEXT}, {PLEX}, ui-serif, Georgia, serif"),
        ("--font-fallback", f"{PLEX}, ui-sans-serif, system-ui, sans-serif"),
    ]),
]

REDUCED_MOTION = [("--motion-fast", "1ms"), ("--motion-base", "1ms"), ("--motion-slow", "1ms"),
                  ("--motion-spin", "0s")]

SHEET_HEAD = """\
/* Kelvo design tokens.

   Every visual decision of the web product as a custom property of the root element. Colour
   tokens are named for their role, never for a light-only colour, so the dark palette is a
   second set of values for the same names and nothing that reads the tokens changes with the
   theme. Every value is written out in full: no token refers to another.

   Which palette applies, first match wins:
     1. inside .m-sheetpage (a printed sheet): light, on screen and in print;
     2. not a screen: light (both dark rules are for screens only);
     3. data-theme="dark" on the root: dark;
     4. data-theme="light" on the root: light;
     5. data-theme-choice on the root and a dark system preference: dark;
     6. otherwise: light.

   The root attributes it keys on are set by the web product's theme script before the first
   paint; the host's own pages set neither and always take the light values:
     data-theme-choice  present on every page whose theme script ran, whatever its value; only
                        such a page follows the system into the dark palette.
     data-theme         "dark" or "light" overrides the system preference on screens; absent,
                        or any other value, leaves the choice to the system.
   The class m-sheetpage marks the print sheet, which stays a light sheet of paper on screen
   and in print. */
"""


def dark_groups():
    return COLOUR_GROUPS + [SHADOW_GROUP]


def declarations(groups, pick, indent, described):
    out = []
    for label, description, props in groups:
        out.append("")
        if described:
            text = f"{label}: {description}".replace("\n", "\n" + indent + "   ")
            out.append(f"{indent}/* {text} */")
        else:
            out.append(f"{indent}/* {label} */")
        for prop in props:
            # A long value goes on over a second line, two spaces further in.
            value = pick(prop).replace("\n", "\n" + indent + "  ")
            out.append(f"{indent}{prop[0]}: {value};")
    return out


def tokens_css():
    light = lambda p: p[1]  # noqa: E731
    dark = lambda p: p[2]  # noqa: E731
    lines = [SHEET_HEAD.rstrip("\n"), ""]
    lines.append("/* 1. The light palette and every token that does not change with the theme. */")
    lines.append(":root {")
    lines.append("  color-scheme: light;")
    lines += declarations(COLOUR_GROUPS + PLAIN_BEFORE_SHADOWS + [SHADOW_GROUP] +
                          PLAIN_AFTER_SHADOWS, light, "  ", True)
    lines.append("}")
    lines.append("")
    lines.append("/* 2. Follow a dark system preference, on pages whose theme script has run")
    lines.append("   (data-theme-choice) unless the reader chose light. */")
    lines.append("@media screen and (prefers-color-scheme: dark) {")
    lines.append('  :root[data-theme-choice]:not([data-theme="light"]) {')
    lines.append("    color-scheme: dark;")
    lines += declarations(dark_groups(), dark, "    ", False)
    lines.append("  }")
    lines.append("}")
    lines.append("")
    lines.append("/* 3. The reader chose dark: dark on screen whatever the system prefers. */")
    lines.append("@media screen {")
    lines.append('  :root[data-theme="dark"] {')
    lines.append("    color-scheme: dark;")
    lines += declarations(dark_groups(), dark, "    ", False)
    lines.append("  }")
    lines.append("}")
    lines.append("")
    lines.append("/* 4. A print sheet stays a light sheet of paper, also inside a dark page. */")
    lines.append(".m-sheetpage {")
    lines.append("  color-scheme: light;")
    lines += declarations(dark_groups(), light, "  ", False)
    lines.append("}")
    lines.append("")
    lines.append("/* 5. Reduced motion: near-instant transitions, and a spinner that stands still")
    lines.append("   (an endless turn has no short form). */")
    lines.append("@media (prefers-reduced-motion: reduce) {")
    lines.append("  :root {")
    for name, value in REDUCED_MOTION:
        lines.append(f"    {name}: {value};")
    lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------


def outputs():
    with open(os.path.join(HERE, "seal.svg"), encoding="utf-8") as f:
        seal = f.read().rstrip("\n")
    files = {name: status_page(seal, variant, heading, content)
             for name, variant, heading, content in STATUS_PAGES}
    files["tokens.css"] = tokens_css()
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("dist")
    args = parser.parse_args()
    stale = []
    for name, text in outputs().items():
        path = os.path.join(args.dist, name)
        data = text.encode("utf-8")
        if args.check:
            with open(path, "rb") as f:
                if f.read() != data:
                    stale.append(name)
        else:
            with open(path, "wb") as f:
                f.write(data)
    if stale:
        sys.exit("make_pages: not what the generator makes (rerun it): " + ", ".join(stale))


if __name__ == "__main__":
    main()
