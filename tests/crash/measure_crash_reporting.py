#!/usr/bin/env python3
"""Measures what crash reporting costs opview (not a test: prints figures).

usage: measure_crash_reporting.py BUILD_FOLDER [RUNS]

- start-up: time from starting opview until it connects its control channel,
  with the crash handler in place and without it (median of RUNS runs);
- crash: a viewer killed with SIGSEGV, the time until its minidump is in the
  database, and the minidump's size.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HANDLER = "Resources/app.asar.unpacked/Release/crashpad_handler"


def start_viewer(build, folder, port):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    for name in list(env):
        if name.startswith("OPVIEW_CRASH_"):
            del env[name]
    return subprocess.Popen([os.path.join(build, "viewer/opview"), "--signaling", "127.0.0.1:%d" % port],
                            cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def time_to_connect(build, folder):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    begin = time.monotonic()
    viewer = start_viewer(build, folder, listener.getsockname()[1])
    connection, _ = listener.accept()
    elapsed = time.monotonic() - begin
    connection.close()  # the viewer ends its session
    viewer.wait(timeout=30)
    listener.close()
    return elapsed


def crash_once(build, folder):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    viewer = start_viewer(build, folder, listener.getsockname()[1])
    connection, _ = listener.accept()
    pending = os.path.join(folder, "Crashpad/db/pending")
    before = set(os.listdir(pending))
    begin = time.monotonic()
    viewer.send_signal(signal.SIGSEGV)
    while True:
        dumps = [f for f in os.listdir(pending) if f.endswith(".dmp") and f not in before]
        if dumps:
            break
        time.sleep(0.001)
    elapsed = time.monotonic() - begin
    viewer.wait(timeout=30)
    connection.close()
    listener.close()
    return elapsed, os.path.getsize(os.path.join(pending, dumps[0]))


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    with tempfile.TemporaryDirectory() as bare, tempfile.TemporaryDirectory() as equipped:
        os.makedirs(os.path.dirname(os.path.join(equipped, HANDLER)))
        os.symlink(os.path.join(build, HANDLER), os.path.join(equipped, HANDLER))
        without, with_handler = [], []
        for _ in range(runs):  # interleaved, so that machine load hits both alike
            without.append(time_to_connect(build, bare))
            with_handler.append(time_to_connect(build, equipped))
        median_without = statistics.median(without) * 1000
        median_with = statistics.median(with_handler) * 1000
        print("start-up to control connection, median of %d: without handler %.1f ms, with handler %.1f ms, "
              "added %.1f ms" % (runs, median_without, median_with, median_with - median_without))
        crashes = [crash_once(build, equipped) for _ in range(5)]
        print("SIGSEGV to minidump in the database, median of 5: %.1f ms; minidump %d bytes" %
              (statistics.median(c[0] for c in crashes) * 1000, statistics.median(c[1] for c in crashes)))


if __name__ == "__main__":
    main()
