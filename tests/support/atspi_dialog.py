#!/usr/bin/python3
"""Reads the dialog a program shows through the accessibility tree.

  atspi_dialog.py PID [--press LABEL] [--timeout SECONDS]

Waits for a dialog or alert window of the process PID, prints it as JSON
({"title", "texts", "buttons"}) and, with --press, presses the button of
that label. Exits 1 when no dialog came within the time-out."""

import argparse
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def find_dialog(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_role() in DIALOG_ROLES:
                return window
    return None


def describe(dialog):
    texts, buttons = [], []
    for node in walk(dialog):
        role = node.get_role()
        if role == Atspi.Role.LABEL:
            name = node.get_name()
            if name:
                texts.append(name)
        elif role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node)
    return texts, buttons


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--press")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    until = time.monotonic() + args.timeout
    dialog = None
    while dialog is None and time.monotonic() < until:
        try:
            dialog = find_dialog(args.pid)
        except Exception:
            dialog = None
        if dialog is None:
            time.sleep(0.2)
    if dialog is None:
        print("no dialog", file=sys.stderr)
        return 1
    # The labels are filled in as the dialog is mapped.
    texts, buttons = describe(dialog)
    while len(texts) < 2 and time.monotonic() < until:
        time.sleep(0.1)
        texts, buttons = describe(dialog)
    print(json.dumps({"title": dialog.get_name(), "texts": texts,
                      "buttons": [b.get_name() for b in buttons]}, ensure_ascii=False))
    sys.stdout.flush()
    if args.press:
        for b in buttons:
            if b.get_name() == args.press:
                b.get_action_iface().do_action(0)
                return 0
        print("no button " + args.press, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
