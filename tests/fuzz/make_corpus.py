#!/usr/bin/env python3
"""Writes the starting corpus of trelm_fuzz into tests/fuzz/corpus/.

Each entry is three bytes that pick the existing header (see trelm_fuzz.cpp)
followed by the source.  The entries aim at the edges of the section rule:
markers at 511-byte piece boundaries and at read-block boundaries (the fuzz
build's small blocks, as tests/fuzz/CMakeLists.txt sets them), CR LF, NUL
and Ctrl-Z bytes, empty sections, long lines.
"""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
NO_HEADER, EQUAL, GIVEN, NEAR_MISS = 0, 1, 2, 3


def fuzz_block_size():
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"\bTRELM_BLOCK_SIZE=(\d+)\b", f.read())
    if not m:
        raise SystemExit("no TRELM_BLOCK_SIZE=<n> in tests/fuzz/CMakeLists.txt")
    return int(m.group(1))


BLOCK = fuzz_block_size()


def entry(kind, source, parameter=0, header=b""):
    if kind == GIVEN:
        parameter = len(header)
        source = header + source
    return bytes([kind, parameter & 0xFF, parameter >> 8]) + source


def section(body, before=b"", after=b""):
    return before + b"/* $HPP:Start\n" + body + b"$HPP:End */\n" + after


BODY = b"#pragma once\nint read_config(const char *path);\n"

CORPUS = {
    "plain-no-header": entry(NO_HEADER, section(BODY)),
    "plain-equal-header": entry(EQUAL, section(BODY)),
    "plain-other-header": entry(GIVEN, section(BODY), header=b"int old;\n"),
    "plain-header-one-byte-off": entry(NEAR_MISS, section(BODY), parameter=7),
    "plain-header-one-byte-longer": entry(NEAR_MISS, section(BODY), parameter=len(BODY)),
    "empty-source": entry(NO_HEADER, b""),
    "empty-section": entry(NO_HEADER, b"$HPP:Start\n$HPP:End\n"),
    "empty-section-empty-header": entry(EQUAL, b"$HPP:Start\n$HPP:End\n"),
    "empty-section-full-header": entry(GIVEN, b"$HPP:Start\n$HPP:End\n", header=BODY),
    "no-start-marker": entry(EQUAL, b"int x;\n$hpp:start\n$HPP:End\n"),
    "no-end-marker": entry(GIVEN, b"$HPP:Start\nint a;\n", header=b"int a;\n"),
    "end-before-start": entry(NO_HEADER, b"$HPP:End\n$HPP:Start\nA\n$HPP:End\n"),
    "both-markers-one-line": entry(NO_HEADER, b"$HPP:Start $HPP:End\nA\n$HPP:End\n"),
    "two-sections": entry(EQUAL, b"$HPP:Start\nA\n$HPP:End\n$HPP:Start\nB\n$HPP:End\n"),
    "no-final-line-end": entry(NO_HEADER, b"$HPP:Start\nA\n$HPP:End"),
    "unclosed-without-line-end": entry(NO_HEADER, b"$HPP:Start\nA"),
    "crlf": entry(EQUAL, b"$HPP:Start\r\nint a;\r\n\r\n$HPP:End\r\n"),
    "crlf-header-without-cr": entry(GIVEN, b"$HPP:Start\r\nint a;\r\n$HPP:End\r\n", header=b"int a;\n"),
    "nul-bytes": entry(EQUAL, b"\0$HPP:Start\nA\0B\nC\0\n\0\n\0$HPP:End\nD\n"),
    "nul-inside-marker": entry(NO_HEADER, b"$HPP:\0Start\n$HPP:Start\nA\n$HPP:\0End\n$HPP:End\n"),
    "ctrl-z": entry(EQUAL, b"$HPP:Start\nA\x1a\n\x1a\n\x1a$HPP:End\n"),
    "ctrl-z-before-start": entry(NO_HEADER, b"\x1a\n$HPP:Start\nA\n$HPP:End\n"),
    "start-ends-at-byte-511": entry(NO_HEADER, b"x" * 501 + b"$HPP:Start\nA\n$HPP:End\n"),
    "start-straddles-511": entry(NO_HEADER, b"x" * 502 + b"$HPP:Start\nA\n$HPP:End\n"),
    "end-ends-at-byte-511": entry(EQUAL, b"$HPP:Start\nA\n" + b"y" * 503 + b"$HPP:End\nB\n$HPP:End\n"),
    "end-straddles-511": entry(EQUAL, b"$HPP:Start\n" + b"y" * 505 + b"$HPP:End\nB\n$HPP:End\n"),
    "end-in-second-piece": entry(EQUAL, b"$HPP:Start\nA\n" + b"y" * 511 + b"$HPP:End\nB\n"),
    "line-of-511": entry(EQUAL, b"$HPP:Start\n" + b"z" * 510 + b"\n$HPP:End\n"),
    "line-of-512": entry(NEAR_MISS, b"$HPP:Start\n" + b"z" * 511 + b"\n$HPP:End\n", parameter=511),
    "long-line": entry(EQUAL, b"$HPP:Start\n" + b"z" * 3000 + b"\n$HPP:End\n"),
    "long-line-markers-inside": entry(NO_HEADER, b"q" * 1022 + b"$HPP:Start" + b"q" * 1012
                                      + b"$HPP:End" + b"q" * 600 + b"\n"),
    # The source is read in blocks: pieces and markers that cross one, and
    # headers that differ just before, at and after a block's end.
    "start-across-block": entry(NO_HEADER, b"x\n" * ((BLOCK - 20) // 2) + b"// $HPP:Start here\nA\n$HPP:End\n"),
    "end-across-block": entry(EQUAL, b"$HPP:Start\n" + b"int a;\n" * ((BLOCK - 15) // 7)
                              + b"  $HPP:End\nB\n"),
    "long-line-across-block": entry(NEAR_MISS, b"$HPP:Start\n" + b"w" * (BLOCK + 700) + b"\n$HPP:End\n",
                                    parameter=BLOCK + 300),
    "header-larger-than-block": entry(EQUAL, section(b"int a;\n" * (3 * BLOCK // 7))),
    "header-differs-before-block-end": entry(NEAR_MISS, section(b"int a;\n" * (3 * BLOCK // 7)),
                                             parameter=BLOCK - 40),
    "header-differs-after-block-end": entry(NEAR_MISS, section(b"int a;\n" * (3 * BLOCK // 7)),
                                            parameter=BLOCK + 40),
    "header-one-byte-longer-than-blocks": entry(NEAR_MISS, section(b"i" * (2 * BLOCK - 15) + b"\n"),
                                                parameter=2 * BLOCK - 14),
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in CORPUS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
