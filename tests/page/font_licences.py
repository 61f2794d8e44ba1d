#!/usr/bin/python3
"""Each font's licence text opens with the copyright lines of the font file's
own name table (name ID 0), then the SIL Open Font License.

    font_licences.py FONTS_DIR FONT=LICENCE...
"""

import sys

from fontTools.ttLib import TTFont

OFL_TITLE = "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007"


def copyright_lines(path):
    lines = []
    for record in TTFont(path)["name"].names:
        if record.nameID == 0:
            text = record.toUnicode().strip()
            if text and text not in lines:
                lines.append(text)
    return lines


def main(fonts_dir, pairs):
    failures = 0
    for pair in pairs:
        font, licence = pair.split("=")
        lines = copyright_lines(f"{fonts_dir}/{font}")
        with open(f"{fonts_dir}/{licence}", encoding="utf-8") as f:
            text = f.read()
        head = "\n".join(lines) + "\n\n"
        if not lines:
            print(f"{font}: its name table holds no copyright notice")
            failures += 1
        elif not text.startswith(head):
            first = text.split("\n\n", 1)[0]
            print(f"{licence}: starts with {first!r}, but {font} says {head.strip()!r}")
            failures += 1
        elif OFL_TITLE not in text:
            print(f"{licence}: holds no SIL Open Font License text")
            failures += 1
    passed = len(pairs) - failures
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
