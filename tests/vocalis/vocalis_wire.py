"""Shared pieces of the worker tests: frames, WAV building, and running the
worker with a deadline on every wait. Standard library only."""

import json
import os
import select
import struct
import subprocess
import time

FAILURE_LINE = "本地识别组件未能完成处理，请检查模型或重新安装。\n".encode("utf-8")
assert len(FAILURE_LINE) == 73


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def wav(pcm, channels=1, rate=16000, bits=16, fmt_tag=1):
    """The canonical 44-byte-header WAV that plumacast writes."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(pcm)) + pcm
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16(samples):
    return struct.pack("<%dh" % len(samples), *samples)


def compact_sorted(obj):
    """The exact text a reply must be: compact, keys in ascending order,
    characters other than the escaped ones written as they are."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


class Worker:
    """One worker process with all three streams piped."""

    def __init__(self, args, timeout=60, env=None, cwd=None):
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, cwd=cwd,
        )
        self.timeout = timeout

    def read_exact(self, n):
        """n bytes from standard output, or fewer at end of stream."""
        out = b""
        deadline = time.monotonic() + self.timeout
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply within %s s" % self.timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def read_frame(self):
        head = self.read_exact(4)
        if len(head) != 4:
            raise AssertionError("stream ended before a frame (%r)" % head)
        (n,) = struct.unpack("<I", head)
        if not 1 <= n <= 1_100_000:
            raise AssertionError("frame length %d outside 1..1100000" % n)
        payload = self.read_exact(n)
        if len(payload) != n:
            raise AssertionError("stream ended inside a frame")
        return payload

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def request(self, payload):
        self.send(frame(payload))
        return self.read_frame()

    def finish(self, close_stdin=True):
        """Exit code, the rest of standard output, all of standard error."""
        if close_stdin:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        rest = self.read_exact(1 << 30)
        code = self.proc.wait(timeout=self.timeout)
        err = self.proc.stderr.read()
        return code, rest, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# The checks of one test script: each failed one is printed at once, and the
# script's exit code says whether any failed.
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def report():
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


def whole_conversation(worker, send=b"", close_stdin=True):
    """Sends `send` (a worker that already ended may refuse it), then
    finishes: exit code, the rest of standard output, standard error."""
    try:
        try:
            if send:
                worker.send(send)
        except BrokenPipeError:
            pass
        return worker.finish(close_stdin=close_stdin)
    finally:
        worker.kill()
