#!/usr/bin/python3
# A tiny Nerd Font stand-in for the tests: "Quarrin Test Nerd Font Mono" with three private-use
# glyphs. U+E0A0 and U+F015 are two of the probe code points discovery counts; U+E0B0 (a powerline
# separator) is a square over the whole em box, so stretched to a cell it fills it edge to edge;
# U+F015 (an icon) is a square of half the em, so fitted to a cell it is centred with room above
# and below.
import sys

import fontforge

out = sys.argv[1]
font = fontforge.font()
font.fontname = "QuarrinTestNerdFontMono-Regular"
font.familyname = "Quarrin Test Nerd Font Mono"
font.fullname = "Quarrin Test Nerd Font Mono Regular"
font.em = 1000
font.ascent = 800
font.descent = 200


def square(code, left, bottom, right, top):
    g = font.createChar(code)
    pen = g.glyphPen()
    pen.moveTo((left, bottom))
    pen.lineTo((left, top))
    pen.lineTo((right, top))
    pen.lineTo((right, bottom))
    pen.closePath()
    g.width = 600


square(0xE0A0, 100, 0, 500, 400)
square(0xE0B0, 0, -200, 600, 800)
square(0xF015, 150, 50, 450, 350)
space = font.createChar(0x20)
space.width = 600
font.generate(out)
