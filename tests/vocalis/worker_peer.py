#!/usr/bin/env python3
"""An independent peer of the speech worker: it speaks the pipe protocol the
way plumacast does and checks every reply byte for byte against the protocol's
JSON form (compact, keys sorted), plus the rules on sentence times and texts.

Usage: worker_peer.py WORKER MODEL
"""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vocalis_wire import Worker, check, compact_sorted, pcm16, report, wav  # noqa: E402

def check_exact_json(payload, what):
    """Parses a reply and checks it is exactly its compact sorted form."""
    try:
        obj = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        check(False, "%s: not UTF-8 JSON (%s): %r" % (what, e, payload[:200]))
        return None
    check(payload == compact_sorted(obj), "%s: not compact with sorted keys: %r" % (what, payload[:200]))
    return obj


def check_recognition(payload, chunk_ms, what, silent=None):
    obj = check_exact_json(payload, what)
    if obj is None:
        return None
    check(set(obj) == {"backend", "output", "silence_skipped"}, "%s: members %s" % (what, sorted(obj)))
    check(obj.get("backend") == "cpu", "%s: backend %r" % (what, obj.get("backend")))
    skipped = obj.get("silence_skipped")
    check(isinstance(skipped, bool), "%s: silence_skipped not a boolean" % what)
    if silent is not None:
        check(skipped is silent, "%s: silence_skipped %r, expected %r" % (what, skipped, silent))
    out = obj.get("output")
    if out == {"text": ""}:
        return obj
    check(isinstance(out, dict) and set(out) == {"sentences"}, "%s: output %r" % (what, out))
    check(not skipped, "%s: sentences although silence was skipped" % what)
    sentences = out.get("sentences") if isinstance(out, dict) else None
    check(isinstance(sentences, list) and 1 <= len(sentences) <= 1000, "%s: sentence list" % what)
    for s in sentences or []:
        check(set(s) == {"begin_time", "end_time", "text"}, "%s: sentence members %s" % (what, sorted(s)))
        b, e, t = s.get("begin_time"), s.get("end_time"), s.get("text")
        check(isinstance(b, int) and isinstance(e, int) and not isinstance(b, bool),
              "%s: times not integers" % what)
        if isinstance(b, int) and isinstance(e, int):
            check(0 <= b < e <= chunk_ms, "%s: times %d..%d outside 0..%d" % (what, b, e, chunk_ms))
        check(isinstance(t, str) and t != "" and t == t.strip() and len(t) <= 2000,
              "%s: text %r" % (what, t))
    return obj


def tone(seconds, freq=440.0, amp=8000):
    n = int(16000 * seconds)
    return pcm16([int(amp * math.sin(2 * math.pi * freq * i / 16000)) for i in range(n)])


def noise(seconds, seed):
    rng = random.Random(seed)
    return pcm16([rng.randint(-6000, 6000) for _ in range(int(16000 * seconds))])


def speech_files(tmp):
    """Chinese speech from espeak-ng, converted to 16 kHz mono 16-bit by sox
    and by ffmpeg (whose WAV carries a LIST chunk before the data)."""
    raw = os.path.join(tmp, "speech-raw.wav")
    subprocess.run(["espeak-ng", "-v", "cmn", "-w", raw, "今天天气很好，我们一起去公园散步吧。"],
                   check=True, timeout=60, capture_output=True)
    out = []
    sox = os.path.join(tmp, "speech-sox.wav")
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", sox],
                   check=True, timeout=60, capture_output=True)
    out.append(("speech via sox", sox))
    ff = os.path.join(tmp, "speech-ffmpeg.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw, "-ar", "16000",
                    "-ac", "1", "-c:a", "pcm_s16le", ff], check=True, timeout=60, capture_output=True)
    out.append(("speech via ffmpeg", ff))
    return out


def data_ms(wav_bytes):
    """Chunk length of a WAV file's data chunk, walking its chunks."""
    pos = 12
    while pos + 8 <= len(wav_bytes):
        cid = wav_bytes[pos:pos + 4]
        size = int.from_bytes(wav_bytes[pos + 4:pos + 8], "little")
        if cid == b"data":
            n = min(size, len(wav_bytes) - pos - 8)
            return (n // 2) * 1000 // 16000
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def main():
    worker_exe, model = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vocalis-peer-")
    # The workers' verified-model records go to a folder of this run.
    os.environ["XDG_CACHE_HOME"] = os.path.join(tmp, "cache")
    w = Worker([worker_exe, model, "--threads", "1"])
    try:
        ready = w.read_frame()
        check(ready == b'{"backend":"cpu","ready":true,"threads":1,"version":2}', "ready %r" % ready)
        check_exact_json(ready, "ready")

        reply = w.request(b'{"kind":"threads","threads":2,"note":"x"}')
        check(reply == b'{"configured":true,"threads":2}', "thread reply %r" % reply)
        check_exact_json(reply, "thread reply")

        r = w.request(wav(pcm16([0] * 16000)))
        check(r == b'{"backend":"cpu","output":{"text":""},"silence_skipped":true}', "silence %r" % r)

        lone = [0] * 16000
        lone[8000] = 4
        check_recognition(w.request(wav(pcm16(lone))), 1000, "a single 4 among zeros", silent=False)

        # Too short for the library to find a segment in: recognised, nothing kept.
        r = w.request(wav(pcm16([5000])))
        check(r == b'{"backend":"cpu","output":{"text":""},"silence_skipped":false}', "one sample %r" % r)

        check_recognition(w.request(wav(tone(3.0))), 3000, "tone", silent=False)

        for name, path in speech_files(tmp):
            with open(path, "rb") as f:
                data = f.read()
            check(len(data) <= 1_100_000, "%s: file too large for one frame" % name)
            ms = data_ms(data)
            check(ms > 500, "%s: only %d ms of audio" % (name, ms))
            obj = check_recognition(w.request(data), ms, name, silent=False)
            print(name, "->", json.dumps(obj, ensure_ascii=False)[:300])

        reply = w.request(b'{"kind":"threads","threads":1}')
        check(reply == b'{"configured":true,"threads":1}', "second thread reply %r" % reply)
        check_recognition(w.request(wav(noise(30.0, 7))), 30000, "30 s of noise", silent=False)
        check_recognition(w.request(wav(tone(0.5, 220.0, 3000))), 500, "short tone", silent=False)

        code, rest, err = w.finish()
        check(code == 0, "exit code %r at end of input" % code)
        check(rest == b"", "output after the last reply: %r" % rest[:100])
        check(err == b"", "standard error not empty: %r" % err[:200])
    finally:
        w.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
