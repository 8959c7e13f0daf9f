#!/usr/bin/env python3
"""The two worker builds differ only in their ggml kernels: vocalis-fast must
contain AVX2 and FMA instructions, vocalis none of AVX at all (so it runs on
a processor without AVX). Neither may export whisper.cpp or ggml symbols.

Usage: check_instruction_sets.py VOCALIS_FAST VOCALIS
"""

import re
import subprocess
import sys

FMA = re.compile(r"\bv(fmadd|fmsub|fnmadd|fnmsub)\w*\b")
# Integer vector operations on 256-bit registers exist only from AVX2 on.
AVX2 = re.compile(r"\bv(pmaddubsw|pmaddwd|paddd|paddw|psubb|pshufb|pand|por|pxor|pbroadcast\w|"
                  r"permq|perm2i128|inserti128|extracti128|pmovsxbw|pmovzxbw|psignb|pabsb)\b[^\n]*%ymm")
ANY_AVX = re.compile(r"%ymm|%zmm|\bv(fmadd|fmsub|fnmadd|fnmsub)\w*|\bvcvtph2ps\b|\bvcvtps2ph\b")


def disassemble(path):
    return subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], check=True,
                          capture_output=True, text=True).stdout


def exported_library_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    return [n for n in names if re.match(r"(whisper|ggml|gguf)_", n)]


def main():
    fast, portable = sys.argv[1], sys.argv[2]
    errors = []
    fast_text = disassemble(fast)
    fma = len(FMA.findall(fast_text))
    avx2 = len(AVX2.findall(fast_text))
    print("vocalis-fast: %d FMA and %d AVX2 instructions" % (fma, avx2))
    if fma == 0:
        errors.append("vocalis-fast has no FMA instructions")
    if avx2 == 0:
        errors.append("vocalis-fast has no AVX2 instructions")

    portable_text = disassemble(portable)
    found = [line.strip() for line in portable_text.splitlines() if ANY_AVX.search(line)]
    print("vocalis: %d AVX-class instructions" % len(found))
    if found:
        errors.append("vocalis has AVX-class instructions, e.g. " + "; ".join(found[:5]))

    for path in (fast, portable):
        leaked = exported_library_symbols(path)
        if leaked:
            errors.append("%s exports %s" % (path, ", ".join(leaked[:5])))

    for e in errors:
        print("FAIL:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
