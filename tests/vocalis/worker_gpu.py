#!/usr/bin/env python3
"""The worker's GPU mode on the fake library set.

The fakes write what happens to them to an event file: each library when it
is mapped, the CUDA registration, the context start with its parameters,
every full run with the settings it got, and the context's release. The
worker must load a folder only after it passed the manifest, from that
folder alone, answer "cuda", and end with exit code 1 and the 73-byte line,
before any frame, whenever the set cannot prove that CUDA started.

Usage: worker_gpu.py GPU_WORKER MODEL FAKE_SET VOCALIS_FAST VOCALIS
"""

import math
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_instruction_sets import exported_library_symbols  # noqa: E402
from vocalis_wire import (  # noqa: E402
    FAILURE_LINE, Worker, check, compact_sorted, frame, pcm16, report, wav, whole_conversation)

# Load order of the manifest.
NAMES = [
    "libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12", "libnvrtc-builtins.so.12.4",
    "libnvrtc.so.12", "libggml-base.so.0", "libggml-cpu.so.0", "libggml.so.0",
    "libggml-cuda.so.0", "libwhisper.so.1",
]
SET_PREFIXES = ("libcu", "libnvrtc", "libggml", "libwhisper")

def ready(threads):
    return b'{"backend":"cuda","ready":true,"threads":%d,"version":2}' % threads


SILENT = wav(pcm16([0] * 16000))
SPEECH = wav(pcm16([int(8000 * math.sin(2 * math.pi * 440 * i / 16000)) for i in range(48000)]))
# The fake's three segments in a 3 s chunk: the second is no speech, the
# third's no-speech probability is exactly the threshold.
SPEECH_REPLY = compact_sorted({
    "backend": "cuda",
    "output": {"sentences": [
        {"begin_time": 0, "end_time": 1500, "text": "你好，世界"},
        {"begin_time": 2000, "end_time": 2900, "text": "第二句"},
    ]},
    "silence_skipped": False,
})
SILENT_REPLY = b'{"backend":"cuda","output":{"text":""},"silence_skipped":true}'


class Run:
    def __init__(self, tmp, exe, model):
        self.tmp, self.exe, self.model = tmp, exe, model
        self.count = 0

    def start(self, folder, mode="cuda", threads=2, cwd=None, exe=None, extra_env=None):
        """A worker on `folder` with the fakes in `mode`; returns it and its
        event file."""
        self.count += 1
        events = os.path.join(self.tmp, "events-%d.txt" % self.count)
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env.update(PLUMACAST_FAKE_GPU=mode, PLUMACAST_FAKE_GPU_EVENTS=events)
        env.update(extra_env or {})
        args = [exe or self.exe, self.model, "--threads", str(threads), "--gpu-dir", folder]
        return Worker(args, env=env, cwd=cwd), events

    def whole(self, folder, mode="cuda", send=b"", exe=None, extra_env=None):
        w, events = self.start(folder, mode, exe=exe, extra_env=extra_env)
        code, out, err = whole_conversation(w, send)
        return code, out, err, read_events(events)


def read_events(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def loads(events):
    return [e.split(" ", 1)[1] for e in events if e.startswith("load ")]


def full_runs(events):
    return [dict(kv.split("=", 1) for kv in e.split()[1:]) for e in events if e.startswith("full ")]


def make_set(tmp, fake_set, name):
    folder = os.path.join(tmp, name)
    os.mkdir(folder)
    for n in NAMES:
        shutil.copyfile(os.path.join(fake_set, n), os.path.join(folder, n))
    return folder


def check_mapped_from(pid, folder, fake_set, what):
    """Every library of the set in the process's maps comes from `folder`,
    and all ten are there."""
    with open("/proc/%d/maps" % pid) as f:
        paths = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    set_paths = {p for p in paths if os.path.basename(p).startswith(SET_PREFIXES)}
    expected = {os.path.join(os.path.realpath(folder), n) for n in NAMES}
    check(set_paths == expected, "%s: mapped %s" % (what, sorted(set_paths ^ expected)))
    from_build = [p for p in paths if p.startswith(os.path.realpath(fake_set) + os.sep)]
    check(not from_build, "%s: mapped from the build's set: %s" % (what, from_build))


def serving(run, fake_set):
    """The whole conversation on a good set."""
    good = make_set(run.tmp, fake_set, "good")
    w, events = run.start(good, threads=3)
    try:
        check(w.read_frame() == ready(3), "ready frame")
        check_mapped_from(w.proc.pid, good, fake_set, "serving")
        check(w.request(SILENT) == SILENT_REPLY, "silent chunk")
        check(full_runs(read_events(events)) == [], "a silent chunk ran whisper_full")
        check(w.request(SPEECH) == SPEECH_REPLY, "speech chunk")
        check(w.request(b'{"kind":"threads","threads":5}') == b'{"configured":true,"threads":5}',
              "thread-count reply")
        check(w.request(SPEECH) == SPEECH_REPLY, "speech chunk after the thread change")
        code, rest, err = w.finish()
    finally:
        w.kill()
    check((code, rest, err) == (0, b"", b""), "end of input: %r %r %r" % (code, rest, err[:200]))

    ev = read_events(events)
    check(loads(ev) == NAMES, "load order %s" % loads(ev))
    model_size = os.path.getsize(run.model)
    inits = [e for e in ev if e.startswith("init ")]
    # use_gpu and device 0 set, flash attention left at the library's default.
    check(inits == ["init size=%d use_gpu=1 gpu_device=0 flash_attn=1" % model_size],
          "context start %s" % inits)
    check("cuda_reg" in ev and "register" in ev, "CUDA backend not registered: %s" % ev)
    check(ev.count("free") == 1 and ev[-1] == "free", "context not freed once at the end: %s" % ev[-3:])
    runs = full_runs(ev)
    check([r.get("threads") for r in runs] == ["3", "5"], "threads per run %s" % runs)
    # The settings table on the GPU library's own defaults: the last two
    # fields are defaults that nothing sets.
    wanted = {"samples": "48000", "strategy": "0", "language": "zh", "translate": "0",
              "no_context": "1", "best_of": "1", "max_len": "70", "suppress_blank": "1",
              "suppress_nst": "1", "temperature": "0.00", "temperature_inc": "0.00",
              "no_speech_thold": "0.60", "print": "0000", "n_max_text_ctx": "16384",
              "entropy_thold": "2.40"}
    for r in runs:
        got = {k: r.get(k) for k in wanted}
        check(got == wanted, "run settings %s" % {k: v for k, v in got.items() if v != wanted[k]})

    # A relative folder is loaded by its full path all the same.
    w, events = run.start("good", cwd=run.tmp)
    try:
        check(w.read_frame() == ready(2), "relative folder: ready frame")
        check_mapped_from(w.proc.pid, good, fake_set, "relative folder")
        code, _, _ = w.finish()
        check(code == 0, "relative folder: exit %r" % code)
    finally:
        w.kill()
    return good


def refusals(run, fake_set, good):
    """Each way the set fails: exit 1, the failure line, no frame."""
    extra = make_set(run.tmp, fake_set, "extra")
    with open(os.path.join(extra, "notes.txt"), "w") as f:
        f.write("x")
    missing = make_set(run.tmp, fake_set, "missing")
    os.remove(os.path.join(missing, "libnvrtc.so.12"))
    changed = make_set(run.tmp, fake_set, "changed")
    with open(os.path.join(changed, "libggml.so.0"), "r+b") as f:
        f.seek(os.path.getsize(os.path.join(changed, "libggml.so.0")) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 1]))
    linked = make_set(run.tmp, fake_set, "linked")
    os.remove(os.path.join(linked, "libwhisper.so.1"))
    os.symlink(os.path.join(good, "libwhisper.so.1"), os.path.join(linked, "libwhisper.so.1"))

    # name, folder, mode, events that must have happened (none: nothing was
    # loaded), the event that must not have
    cases = [
        ("an eleventh file", extra, "cuda", [], None),
        ("a missing file", missing, "cuda", [], None),
        ("one byte changed", changed, "cuda", [], None),
        ("a linked file", linked, "cuda", [], None),
        ("no device after the registration", good, "nodevice", ["cuda_reg", "register"], "init"),
        ("a null registration", good, "nullreg", ["cuda_reg"], "register"),
        ("the failure line", good, "failure", ["free"], None),
        ("no CUDA line", good, "noline", ["free"], None),
    ]
    for name, folder, mode, seen, unseen in cases:
        code, out, err, ev = run.whole(folder, mode)
        check((code, out, err) == (1, b"", FAILURE_LINE),
              "%s: exit %r, output %r, error %r" % (name, code, out[:80], err[:200]))
        if not seen:
            check(ev == [], "%s: loaded before the check: %s" % (name, ev))
        else:
            check(loads(ev) == NAMES, "%s: loads %s" % (name, loads(ev)))
            check(all(e in ev for e in seen), "%s: not all of %s in %s" % (name, seen, ev))
            if unseen:
                check(unseen not in [e.split()[0] for e in ev], "%s: %r in %s" % (name, unseen, ev))
        check(not any(e.startswith("full ") for e in ev), "%s: a full run" % name)

    # The same file already in the process under another path: the loader
    # hands back that copy instead of mapping the verified one.
    other = os.path.join(run.tmp, "other")
    os.mkdir(other)
    os.link(os.path.join(good, "libcudart.so.12"), os.path.join(other, "libcudart.so.12"))
    code, out, err, ev = run.whole(
        good, extra_env={"LD_PRELOAD": os.path.join(other, "libcudart.so.12")})
    check((code, out, err) == (1, b"", FAILURE_LINE),
          "already loaded elsewhere: exit %r, output %r, error %r" % (code, out[:80], err[:200]))
    check(loads(ev) == NAMES[:1], "already loaded elsewhere: loads %s" % loads(ev))

    # Past the limit of 1000 segments, even though only one would be kept.
    code, out, err, ev = run.whole(good, "many", frame(SPEECH))
    check((code, out, err) == (1, frame(ready(2)), FAILURE_LINE),
          "1001 segments: exit %r, output %r, error %r" % (code, out[:80], err[:200]))

    # The fake's crash dies inside the second run, with no reply for it.
    code, out, err, ev = run.whole(good, "crash:2", frame(SPEECH) * 2)
    check(code == -signal.SIGABRT and out == frame(ready(2)) + frame(SPEECH_REPLY),
          "crash at call 2: exit %r, output %r" % (code, out[:80]))
    check(len(full_runs(ev)) == 2, "crash at call 2: runs %s" % full_runs(ev))


def shipped_workers(run, good, shipped):
    """Built without a manifest (or with one of a real set), the shipped
    workers refuse even a complete fake set, before loading any of it."""
    for exe in shipped:
        code, out, err, ev = run.whole(good, exe=exe)
        check((code, out, err, ev) == (1, b"", FAILURE_LINE, []),
              "%s: exit %r, output %r, error %r, events %s" % (exe, code, out[:80], err[:200], ev))


def main():
    exe, model, fake_set, *shipped = [os.path.abspath(a) for a in sys.argv[1:]]
    tmp = tempfile.mkdtemp(prefix="vocalis-gpu-")
    os.environ["XDG_CACHE_HOME"] = os.path.join(tmp, "cache")
    try:
        run = Run(tmp, exe, model)
        good = serving(run, fake_set)
        refusals(run, fake_set, good)
        shipped_workers(run, good, shipped)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for path in [exe] + shipped:
        leaked = exported_library_symbols(path)
        check(not leaked, "%s exports %s" % (path, ", ".join(leaked[:5])))

    return report()


if __name__ == "__main__":
    sys.exit(main())
