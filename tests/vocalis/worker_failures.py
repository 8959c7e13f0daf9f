#!/usr/bin/env python3
"""How the speech worker starts, ends and gives up, seen from outside.

Every failure must end the process with exit code 1, exactly the 73-byte
failure line on standard error, and no output beyond the frames already
answered. Normal ends exit 0.

Usage: worker_failures.py WORKER MODEL
"""

import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vocalis_wire import FAILURE_LINE, Worker, check, frame, pcm16, report, wav, whole_conversation  # noqa: E402

def ready_frame(threads):
    return frame(b'{"backend":"cpu","ready":true,"threads":%d,"version":2}' % threads)


def run(args, send=b"", close_stdin=True, timeout=60):
    return whole_conversation(Worker(args, timeout=timeout), send, close_stdin)


def expect(name, result, code, stdout, stderr):
    got_code, got_out, got_err = result
    check(got_code == code, "%s: exit code %r, expected %r" % (name, got_code, code))
    check(got_out == stdout, "%s: standard output %r, expected %r" % (name, got_out[:120], stdout[:120]))
    check(got_err == stderr, "%s: standard error %r" % (name, got_err[:200]))


def main():
    exe, model = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vocalis-fail-")
    # The workers' verified-model records go to a folder of this run.
    records = os.path.join(tmp, "cache", "com.plumacast.desktop", "vocalis")
    os.environ["XDG_CACHE_HOME"] = os.path.join(tmp, "cache")
    try:
        with open(model, "rb") as f:
            original = f.read()

        def variant(name, data):
            p = os.path.join(tmp, name)
            with open(p, "wb") as f:
                f.write(data)
            return p

        longer = variant("longer.bin", original + b"\0")
        shorter = variant("shorter.bin", original[:-1])
        mid = len(original) // 2
        changed = variant("changed.bin", original[:mid] + bytes([original[mid] ^ 1]) + original[mid + 1:])
        huge = os.path.join(tmp, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(100 * 1000 ** 3)  # sparse: 100 GB that take no space

        # ---- start-up: nothing may reach standard output ------------------------
        start_cases = [
            ("no arguments", [exe]),
            ("threads 0", [exe, model, "--threads", "0"]),
            ("threads 17", [exe, model, "--threads", "17"]),
            ("threads value missing", [exe, model, "--threads"]),
            ("threads not a number", [exe, model, "--threads", "four"]),
            ("unknown option", [exe, model, "--verbose"]),
            ("stray value", [exe, model, "4"]),
            ("GPU folder missing", [exe, model, "--gpu-dir"]),
            ("model missing", [exe, os.path.join(tmp, "absent.bin")]),
            ("model is a folder", [exe, tmp]),
            ("model one byte longer", [exe, longer]),
            ("model one byte shorter", [exe, shorter]),
            ("model with one byte changed", [exe, changed]),
            ("GPU mode", [exe, model, "--gpu-dir", tmp]),
        ]
        for name, args in start_cases:
            expect(name, run(args), 1, b"", FAILURE_LINE)

        t = time.monotonic()
        expect("100 GB sparse model", run([exe, huge]), 1, b"", FAILURE_LINE)
        check(time.monotonic() - t < 5, "100 GB sparse model: took %.1f s" % (time.monotonic() - t))

        # ---- normal ends -----------------------------------------------------
        expect("end of input after ready", run([exe, model]), 0, ready_frame(2), b"")
        expect("+4 threads", run([exe, model, "--threads", "+4"]), 0, ready_frame(4), b"")
        expect("options in any order", run([exe, model, "--threads", "3", "--threads", "5"]), 0,
               ready_frame(5), b"")
        expect("length-0 frame ends even with bytes after it",
               run([exe, model], struct.pack("<I", 0) + frame(b'{"kind":"threads","threads":4}'),
                   close_stdin=False), 0, ready_frame(2), b"")

        # A request of exactly the largest length is read and answered.
        fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
        pcm = pcm16([0] * 160)
        head = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
        tail = b"data" + struct.pack("<I", len(pcm)) + pcm
        pad = 1_100_000 - 8 - len(head) - 8 - len(tail)
        largest = b"RIFF" + struct.pack("<I", 0) + head + b"junk" + struct.pack("<I", pad) + b"\0" * pad + tail
        assert len(largest) == 1_100_000
        expect("request of 1,100,000 bytes", run([exe, model], frame(largest)), 0,
               ready_frame(2) + frame(b'{"backend":"cpu","output":{"text":""},"silence_skipped":true}'),
               b"")

        # ---- the verified-model record never lets a changed model through -----
        pinned = variant("pinned.bin", original)
        time.sleep(1.5)  # a file changed just now is never recorded
        expect("first start hashes and records", run([exe, pinned]), 0, ready_frame(2), b"")
        names = os.listdir(records) if os.path.isdir(records) else []
        check(len(names) == 1 and names[0].endswith(".pin"), "record written: %r" % names)
        if names:
            mode = os.stat(os.path.join(records, names[0])).st_mode & 0o777
            check(mode == 0o600, "record mode %o" % mode)
        check(os.stat(records).st_mode & 0o777 == 0o700, "record folder not private")
        expect("second start on the record", run([exe, pinned]), 0, ready_frame(2), b"")
        # Rewritten in place: same inode, same size, modification time put back.
        st = os.stat(pinned)
        with open(pinned, "r+b") as f:
            f.seek(mid)
            f.write(bytes([original[mid] ^ 1]))
        os.utime(pinned, ns=(st.st_atime_ns, st.st_mtime_ns))
        after = os.stat(pinned)
        check((after.st_ino, after.st_size, after.st_mtime_ns) == (st.st_ino, st.st_size, st.st_mtime_ns),
              "in-place rewrite kept inode, size and modification time")
        expect("model rewritten in place, same size and time", run([exe, pinned]), 1, b"", FAILURE_LINE)
        # Replaced by rename with a changed file of the same size and time.
        with open(pinned, "r+b") as f:
            f.seek(mid)
            f.write(bytes([original[mid]]))
        os.utime(pinned, ns=(st.st_atime_ns, st.st_mtime_ns))
        swap = variant("swap.bin", original[:mid] + bytes([original[mid] ^ 1]) + original[mid + 1:])
        os.utime(swap, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(swap, pinned)
        expect("model replaced by rename, same size and time", run([exe, pinned]), 1, b"", FAILURE_LINE)

        # ---- failing requests: nothing after the frames already answered --------
        threads4 = b'{"kind":"threads","threads":4}'
        ok_reply = frame(b'{"configured":true,"threads":4}')
        request_cases = [
            ("end after 1 length byte", b"\x05", b""),
            ("end after 3 length bytes", b"\x05\0\0", b""),
            ("end inside a payload", struct.pack("<I", 10) + b"{", b""),
            ("not JSON", frame(b"{kind"), b""),
            ("JSON with trailing text", frame(threads4 + b"x"), b""),
            ("threads missing", frame(b'{"kind":"threads"}'), b""),
            ("threads 0", frame(b'{"kind":"threads","threads":0}'), b""),
            ("threads 17", frame(b'{"kind":"threads","threads":17}'), b""),
            ("threads 4.0", frame(b'{"kind":"threads","threads":4.0}'), b""),
            ("kind other", frame(b'{"kind":"other","threads":4}'), b""),
            ("a failure after an answered request", frame(threads4) + frame(b"{}"), ok_reply),
            ("not a WAV", frame(b"hello"), b""),
            ("stereo", frame(wav(pcm16([1] * 320), channels=2)), b""),
            ("44.1 kHz", frame(wav(pcm16([1] * 320), rate=44100)), b""),
            ("8-bit", frame(wav(b"\x01" * 320, bits=8)), b""),
            ("data before fmt",
             frame(b"RIFF" + struct.pack("<I", 0) + b"WAVE" + b"data" + struct.pack("<I", 4) + b"\1\0\1\0"
                   + b"fmt " + struct.pack("<I", 16) + fmt), b""),
            ("empty data chunk", frame(wav(b"")), b""),
            ("30 s and one sample", frame(wav(b"\1\0" * 480001)), b""),
            ("odd data length", frame(wav(b"\1" * 959999)), b""),
        ]
        for name, send, answered in request_cases:
            expect(name, run([exe, model], send), 1, ready_frame(2) + answered, FAILURE_LINE)

        # Over the limit: the worker gives up at once, without waiting for a
        # payload that never comes (its input stays open).
        t = time.monotonic()
        expect("request length 1,100,001",
               run([exe, model], struct.pack("<I", 1_100_001), close_stdin=False, timeout=20), 1,
               ready_frame(2), FAILURE_LINE)
        check(time.monotonic() - t < 15, "request length 1,100,001: took %.1f s" % (time.monotonic() - t))

        # A reader that went away: the ready frame cannot be written.
        w = Worker([exe, model])
        try:
            w.proc.stdout.close()
            code = w.proc.wait(timeout=60)
            err = w.proc.stderr.read()
            check(code == 1 and err == FAILURE_LINE, "closed output: exit %r, standard error %r" % (code, err))
        finally:
            w.kill()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    return report()


if __name__ == "__main__":
    sys.exit(main())
