#!/usr/bin/env python3
"""Writes a tiny whisper.cpp model (ggml format) with random f16 weights.

The worker is pinned to one model file; the test build pins this one, so the
tests exercise the real loading, hashing and recognition code without any
download. Same seed, same bytes: the pin stays stable across builds.

Shape: the multilingual vocabulary size (so whisper.cpp treats it as
multilingual), the real audio context and mel count, and a 64-wide single
layer encoder and decoder. whisper.cpp aborts on f32 weights, so ftype is 1
(f16); the head count must divide the state width.

Usage: make_test_model.py OUTPUT
"""

import math
import os
import random
import struct
import sys

N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_STATE = 64
N_HEAD = 2
N_AUDIO_LAYER = 1
N_TEXT_CTX = 64
N_TEXT_LAYER = 1
N_MELS = 80
FTYPE = 1  # f16
N_FFT = 201  # 400-point FFT bins
N_TEXT_TOKENS = 50257  # ids below the first special token

rng = random.Random(20261215)


def f16_noise(count, scale_exponent):
    """count random f16 values of magnitude about 2**scale_exponent."""
    raw = bytearray(rng.randbytes(2 * count))
    # High byte of an f16: sign, 5 exponent bits, 2 mantissa bits. Keep the
    # sign and the mantissa bits, and pick one of four exponents around the
    # scale so no value is an infinity or a NaN.
    table = bytes(
        (b & 0x83) | (((15 + scale_exponent - ((b >> 2) & 0x3)) & 0x1F) << 2) for b in range(256)
    )
    raw[1::2] = bytes(raw[1::2]).translate(table)
    return bytes(raw)


def f32_values(values):
    return struct.pack("<%df" % len(values), *values)


def f32_noise(count, scale):
    return f32_values([rng.uniform(-scale, scale) for _ in range(count)])


def mel_filters():
    """Triangular filters over the FFT bins, enough to give distinct inputs
    distinct mel spectra."""
    out = []
    for m in range(N_MELS):
        centre = 1 + m * (N_FFT - 2) / N_MELS
        width = max(1.5, (N_FFT / N_MELS) * 1.5)
        for k in range(N_FFT):
            out.append(max(0.0, 1.0 - abs(k - centre) / width) * 0.05)
    return out


def vocabulary():
    """Text tokens: the 256 single bytes (so decoding can cut a character in
    half, as byte-level tokens of real models do), the single space that
    whisper.cpp's blank suppression looks up, CJK characters, and filler."""
    tokens = []
    seen = set()

    def add(tok):
        if tok in seen:
            tok = tok + b"#%d" % len(tokens)
        seen.add(tok)
        tokens.append(tok)

    for b in range(256):
        add(bytes([b]))
    for word in (b" ", b" -", b" '", "。".encode(), "，".encode()):
        add(word)
    cp = 0x4E00
    while len(tokens) < N_TEXT_TOKENS and cp <= 0x9FA5:
        add(chr(cp).encode())
        cp += 1
    n = 0
    while len(tokens) < N_TEXT_TOKENS:
        add(b"w%d" % n)
        n += 1
    return tokens


def tensor(name, dims, data_f16=None, f32=None):
    """One tensor record: n_dims, name length, type, dims, name, data."""
    ttype = 1 if data_f16 is not None else 0
    data = data_f16 if data_f16 is not None else f32
    head = struct.pack("<iii", len(dims), len(name), ttype)
    head += struct.pack("<%di" % len(dims), *dims)
    return head + name.encode() + data


def sinusoids(length, channels):
    out = []
    half = channels // 2
    step = math.log(10000) / (half - 1)
    for p in range(length):
        row = []
        for i in range(half):
            row.append(math.sin(p * math.exp(-step * i)))
        for i in range(half):
            row.append(math.cos(p * math.exp(-step * i)))
        out.extend(row)
    return out


def layer_tensors(prefix, s, cross):
    t = []
    t.append(tensor(prefix + "mlp_ln.weight", [s], f32=f32_values([1.0] * s)))
    t.append(tensor(prefix + "mlp_ln.bias", [s], f32=f32_noise(s, 0.02)))
    t.append(tensor(prefix + "mlp.0.weight", [s, 4 * s], data_f16=f16_noise(4 * s * s, -3)))
    t.append(tensor(prefix + "mlp.0.bias", [4 * s], f32=f32_noise(4 * s, 0.02)))
    t.append(tensor(prefix + "mlp.2.weight", [4 * s, s], data_f16=f16_noise(4 * s * s, -4)))
    t.append(tensor(prefix + "mlp.2.bias", [s], f32=f32_noise(s, 0.02)))
    attns = ["attn"] + (["cross_attn"] if cross else [])
    for a in attns:
        t.append(tensor(prefix + a + "_ln.weight", [s], f32=f32_values([1.0] * s)))
        t.append(tensor(prefix + a + "_ln.bias", [s], f32=f32_noise(s, 0.02)))
        t.append(tensor(prefix + a + ".query.weight", [s, s], data_f16=f16_noise(s * s, -3)))
        t.append(tensor(prefix + a + ".query.bias", [s], f32=f32_noise(s, 0.02)))
        t.append(tensor(prefix + a + ".key.weight", [s, s], data_f16=f16_noise(s * s, -3)))
        t.append(tensor(prefix + a + ".value.weight", [s, s], data_f16=f16_noise(s * s, -3)))
        t.append(tensor(prefix + a + ".value.bias", [s], f32=f32_noise(s, 0.02)))
        t.append(tensor(prefix + a + ".out.weight", [s, s], data_f16=f16_noise(s * s, -3)))
        t.append(tensor(prefix + a + ".out.bias", [s], f32=f32_noise(s, 0.02)))
    return t


def model_bytes():
    s = N_STATE
    parts = [struct.pack("<I", 0x67676D6C)]
    parts.append(
        struct.pack(
            "<11i",
            N_VOCAB,
            N_AUDIO_CTX,
            s,
            N_HEAD,
            N_AUDIO_LAYER,
            N_TEXT_CTX,
            s,
            N_HEAD,
            N_TEXT_LAYER,
            N_MELS,
            FTYPE,
        )
    )
    parts.append(struct.pack("<ii", N_MELS, N_FFT))
    parts.append(f32_values(mel_filters()))
    vocab = vocabulary()
    parts.append(struct.pack("<i", len(vocab)))
    for tok in vocab:
        parts.append(struct.pack("<I", len(tok)) + tok)

    parts.append(tensor("encoder.positional_embedding", [s, N_AUDIO_CTX],
                        f32=f32_values(sinusoids(N_AUDIO_CTX, s))))
    parts.append(tensor("encoder.conv1.weight", [3, N_MELS, s], data_f16=f16_noise(3 * N_MELS * s, -3)))
    parts.append(tensor("encoder.conv1.bias", [1, s], f32=f32_noise(s, 0.02)))
    parts.append(tensor("encoder.conv2.weight", [3, s, s], data_f16=f16_noise(3 * s * s, -3)))
    parts.append(tensor("encoder.conv2.bias", [1, s], f32=f32_noise(s, 0.02)))
    parts.append(tensor("encoder.ln_post.weight", [s], f32=f32_values([1.0] * s)))
    parts.append(tensor("encoder.ln_post.bias", [s], f32=f32_noise(s, 0.02)))
    for i in range(N_AUDIO_LAYER):
        parts.extend(layer_tensors("encoder.blocks.%d." % i, s, cross=False))
    parts.append(tensor("decoder.positional_embedding", [s, N_TEXT_CTX], f32=f32_noise(s * N_TEXT_CTX, 0.02)))
    parts.append(tensor("decoder.token_embedding.weight", [s, N_VOCAB], data_f16=f16_noise(s * N_VOCAB, -2)))
    parts.append(tensor("decoder.ln.weight", [s], f32=f32_values([1.0] * s)))
    parts.append(tensor("decoder.ln.bias", [s], f32=f32_noise(s, 0.02)))
    for i in range(N_TEXT_LAYER):
        parts.extend(layer_tensors("decoder.blocks.%d." % i, s, cross=True))
    return b"".join(parts)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_test_model.py OUTPUT\n")
        return 2
    out = sys.argv[1]
    data = model_bytes()
    try:
        with open(out, "rb") as f:
            if f.read() == data:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
