#!/usr/bin/env python3
"""Reads lines of "<tag>\t<json>", parses each JSON text with Python's own reader (refusing
repeated keys and the non-standard constants) and writes "<tag>\t<json>" back, compact."""
import json
import sys


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key in %r" % keys)
    return dict(pairs)


def refuse_constant(name):
    raise ValueError("non-standard constant " + name)


with open(sys.argv[1], encoding="utf-8") as src, open(sys.argv[2], "w", encoding="utf-8") as dst:
    for line in src:
        tag, text = line.rstrip("\n").split("\t", 1)
        value = json.loads(text, object_pairs_hook=no_repeats, parse_constant=refuse_constant)
        dst.write(tag + "\t" + json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n")
