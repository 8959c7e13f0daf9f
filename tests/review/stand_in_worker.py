#!/usr/bin/env python3
"""A stand-in for the speech worker, for what the real one never does.

Usage: stand_in_worker.py MODE --threads N
MODE stands where the real worker gets its model path. The arguments go to
$STAND_IN_LOG (one line) when set; then it behaves by MODE:
  ready:JSON       sends JSON as the ready frame, then answers every request
                   with {"output":{"text":""}} until EOF
  len:N            sends a ready frame, then to the first request a reply
                   header announcing N bytes followed by N bytes of JSON
                   padding (or nothing when N is 0 or over the limit)
  exit             exits at once without writing
  slow             sends ready, then never answers a request
  ignore_eof       sends ready, answers requests, then ignores EOF
  crash_at:N       sends ready, answers N requests, then exits with code 3
  speak            sends ready, answers every audio request with one sentence
  gpu_crash_at:N   with --gpu-dir: ready on "cuda", answers N requests with
                   one sentence, then exits with code 3 on the next one
                   (logged as "cuda audio"); without it: speak
  gpu_silent       with --gpu-dir: never sends a ready frame; without it:
                   speak
Any other MODE answers every request with silence until EOF. Each request
goes to $STAND_IN_FRAMES when set, one line: "threads N" for a control
frame, "audio" for audio; $STAND_IN_PACE seconds pass before an audio reply.
"""
import json
import os
import struct
import sys
import time

LIMIT = 1_100_000


def write_frame(data: bytes) -> None:
    sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)
    sys.stdout.buffer.flush()


def read_frame():
    head = sys.stdin.buffer.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    if n == 0:
        return None
    return sys.stdin.buffer.read(n)


READY = b'{"backend":"cpu","ready":true,"threads":1,"version":2}'
SILENCE = b'{"backend":"cpu","output":{"text":""},"silence_skipped":true}'
SENTENCE = b'{"output":{"sentences":[{"text":"\xe5\xa5\xbd","begin_time":0,"end_time":500}]}}'


def log_frame(req: bytes, prefix: str = "") -> None:
    path = os.environ.get("STAND_IN_FRAMES")
    if not path:
        return
    if req[:1] == b"{":
        line = prefix + "threads %d" % json.loads(req)["threads"]
    else:
        line = prefix + "audio"
    with open(path, "a") as f:
        f.write(line + "\n")


def main() -> int:
    mode = sys.argv[1]
    log = os.environ.get("STAND_IN_LOG")
    if log:
        with open(log, "w") as f:
            f.write(" ".join(sys.argv[1:]) + "\n")
    kind, _, arg = mode.partition(":")
    if kind == "exit":
        return 0
    prefix = ""
    if kind == "gpu_silent":
        if "--gpu-dir" in sys.argv:
            time.sleep(600)
            return 0
        kind = "speak"
    if kind == "gpu_crash_at":
        if "--gpu-dir" in sys.argv:
            prefix = "cuda "
        else:
            kind = "speak"
    write_frame(READY.replace(b'"cpu"', b'"cuda"') if prefix else
                arg.encode() if kind == "ready" else READY)
    if kind == "len":
        n = int(arg)
        if read_frame() is None:
            return 0
        if n == 0 or n > LIMIT:
            sys.stdout.buffer.write(struct.pack("<I", n))
            sys.stdout.buffer.flush()
        else:
            body = b'{"output":{"text":""},"pad":"' + b"x" * (n - 31) + b'"}'
            assert len(body) == n
            write_frame(body)
        time.sleep(30)
        return 0
    answered = 0
    while True:
        req = read_frame()
        if req is None:
            break
        if kind == "slow":
            time.sleep(600)
        if kind == "crash_at" and answered == int(arg):
            return 3
        log_frame(req, prefix)
        if kind == "gpu_crash_at" and answered == int(arg):
            return 3
        if req[:1] == b"{":
            t = json.loads(req)["threads"]
            write_frame(json.dumps({"configured": True, "threads": t}).encode())
        else:
            time.sleep(float(os.environ.get("STAND_IN_PACE", "0")))
            write_frame(SENTENCE if kind in ("speak", "gpu_crash_at") else SILENCE)
        answered += 1
    if kind == "ignore_eof":
        time.sleep(600)
    return 0


if __name__ == "__main__":
    sys.exit(main())
