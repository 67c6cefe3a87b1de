#!/usr/bin/env python3
"""Records a PulseAudio source while a command plays sound, then measures when each of the
command's sounds began against the wall instant the command asked for.

The command prints a line "start I requested NS" (NS: Unix-epoch nanoseconds) for each sound it
starts: silence, then a tone from its zero crossing. The recording is taken with parec; the wall
instant of its first sample comes from when the samples arrive: a sink's monitor receives each
block as the sink plays it, so the earliest arrival, less the samples before it, is the
recording's start (a later arrival only means the reader was late).

Usage: onsetcheck.py [--source SOURCE] [--tolerance-ms MS] [--timeout S] -- COMMAND [ARGS...]
Exit status 0 only when the command succeeded and every sound began within the tolerance.
"""

import argparse
import array
import os
import re
import subprocess
import sys
import threading
import time

# A half-scale tone's second sample is near 2100; digital silence is 0.
THRESHOLD = 1000
SEARCH_NS = 200_000_000


def native_rate(source):
    """The source's own sample rate: recording at it keeps a resampler's delay out of the
    arrival times. 48000 when pactl does not say."""
    listing = subprocess.run(["pactl", "list", "short", "sources"], stdout=subprocess.PIPE,
                             text=True, timeout=10).stdout
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) >= 4 and fields[1] == source:
            match = re.search(r"(\d+)Hz", fields[3])
            if match:
                return int(match.group(1))
    return 48000


class Recorder:
    def __init__(self, source):
        self.rate = native_rate(source)
        self.samples = array.array("h")
        self.start_estimate_ns = None
        self._pending = b""
        self._process = subprocess.Popen(
            ["parec", "-d", source, "--raw", "--format=s16le", "--channels=1",
             f"--rate={self.rate}", "--latency-msec=5"],
            stdout=subprocess.PIPE)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        fd = self._process.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            arrived = time.time_ns()
            if not data:
                return
            first = len(self.samples)
            data = self._pending + data
            whole = len(data) // 2 * 2
            self.samples.frombytes(data[:whole])
            self._pending = data[whole:]
            estimate = arrived - first * 1_000_000_000 // self.rate
            if self.start_estimate_ns is None or estimate < self.start_estimate_ns:
                self.start_estimate_ns = estimate

    def wait_for_samples(self, timeout_s):
        deadline = time.monotonic() + timeout_s
        while not self.samples and time.monotonic() < deadline:
            time.sleep(0.01)
        return bool(self.samples)

    def stop(self):
        self._process.terminate()  # our own child, by its PID
        try:
            self._process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._thread.join(timeout=3)


def onset_ns(recorder, requested_ns):
    """The wall instant of the first sound within SEARCH_NS of the requested one, or None."""
    t0 = recorder.start_estimate_ns
    samples = recorder.samples
    rate = recorder.rate
    begin = max(0, (requested_ns - SEARCH_NS - t0) * rate // 1_000_000_000)
    end = min(len(samples), (requested_ns + SEARCH_NS - t0) * rate // 1_000_000_000)
    for index in range(begin, end):
        if abs(samples[index]) > THRESHOLD:
            # The tone starts at zero: its sound began on the sample before the first loud one.
            return t0 + (index - 1) * 1_000_000_000 // rate
    return None


def main():
    parser = argparse.ArgumentParser()
    sink = os.environ.get("MELODECK_TEST_SINK")
    parser.add_argument("--source", default=f"{sink}.monitor" if sink else "@DEFAULT_MONITOR@")
    parser.add_argument("--tolerance-ms", type=float, default=10.0)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    recorder = Recorder(args.source)
    if not recorder.wait_for_samples(5):
        recorder.stop()
        print(f"onsetcheck: parec delivered nothing from {args.source}", file=sys.stderr)
        return 2
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=args.timeout)
        output, status = result.stdout, result.returncode
    except subprocess.TimeoutExpired as timeout:
        output = timeout.stdout.decode() if isinstance(timeout.stdout, bytes) else (timeout.stdout or "")
        status = "timed out"
    time.sleep(0.3)  # the last sound's tail
    recorder.stop()
    sys.stdout.write(output)

    requests = [(int(m.group(1)), int(m.group(2)))
                for m in re.finditer(r"^start (\d+) requested (\d+)\s*$", output, re.MULTILINE)]
    failures = []
    if status != 0:
        failures.append(f"the command failed ({status})")
    if not requests:
        failures.append("the command started no sound")
    worst = 0.0
    for index, requested in requests:
        heard = onset_ns(recorder, requested)
        if heard is None:
            failures.append(f"start {index}: no sound within {SEARCH_NS // 1_000_000} ms")
            continue
        error_ms = (heard - requested) / 1e6
        worst = max(worst, abs(error_ms))
        print(f"start {index}: heard {error_ms:+.3f} ms from the requested instant")
    if requests:
        print(f"worst start error {worst:.3f} ms (tolerance {args.tolerance_ms:g} ms)")
    if worst > args.tolerance_ms:
        failures.append(f"a start was {worst:.3f} ms off")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
