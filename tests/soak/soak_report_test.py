#!/usr/bin/env python3
"""The soak's rule (scripts/soak-report.py) on small made-up runs: each
case is the logs of a run and what the report must conclude, so that the
soak fails on a delivery the docs do not allow and passes on one they do.
Times are milliseconds; r1's "start" lines begin its runs."""
import os
import subprocess
import sys
import tempfile

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "soak-report.py")

# Three messages from s1 to r1, told succeeded, and one group message.
SENT = """100 begin 1 r1 1
110 sent 1 r1 ok 1
200 begin 2 r1 4
260 sent 2 r1 ok 4
300 begin 3 group 1
310 sent 3 group ok 1
"""

# name, store, events, s1's log, r1's log, must pass, text the output must hold
CASES = [
    ("everything arrives once, in order", "memory", "", SENT,
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n320 recv s1 3 group ok\n", True, "result: PASS"),
    ("a loss near a SIGKILL whose later messages arrived before it is not excused", "memory",
     "400 kill-dispatcher KILL\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", False, "LOST: s1 seq 2"),
    ("a loss queued at a memory store's SIGKILL is excused", "memory",
     "280 kill-dispatcher KILL\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", True, "queued at a dispatcher SIGKILL"),
    ("a dispatcher's SIGKILL loses nothing in Redis", "redis",
     "280 kill-dispatcher KILL\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", False, "LOST: s1 seq 2"),
    ("a SIGTERM keeps everything with a state file", "memory",
     "280 kill-dispatcher TERM\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", False, "LOST: s1 seq 2"),
    ("a SIGTERM without a state file loses what was queued", "memory-nostate",
     "280 kill-dispatcher TERM\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", True, "SIGTERM without state"),
    ("a Redis restarted empty loses what was queued", "redis",
     "280 redis WIPE\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n", True, "Redis restarted without its data"),
    ("a receiver killed during a 4-chunk send that ends after the kill loses it, excused", "redis",
     "230 kill-receiver r1\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n231 start\n320 recv s1 3 group ok\n", True, "in reassembly at a receiver kill"),
    ("a receiver kill excuses no message of one chunk", "memory",
     "230 kill-receiver r1\n", SENT.replace("begin 2 r1 4", "begin 2 r1 1"),
     "0 start\n120 recv s1 1 r1 ok\n231 start\n320 recv s1 3 group ok\n", False, "LOST: s1 seq 2"),
    ("a receiver kill excuses no message begun after it", "memory",
     "190 kill-receiver r1\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n191 start\n320 recv s1 3 group ok\n", False, "LOST: s1 seq 2"),
    ("the last message of a killed run may come again once", "memory",
     "200 kill-receiver r1\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n201 start\n202 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n320 recv s1 3 group ok\n",
     True, "result: PASS"),
    ("a duplicate without a receiver kill fails", "memory", "", SENT,
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n271 recv s1 1 r1 ok\n320 recv s1 3 group ok\n",
     False, "DUPLICATED: r1 got s1 seq 1"),
    ("a kill allows one duplicate, of its run's last message only", "memory",
     "280 kill-receiver r1\n", SENT,
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n281 start\n282 recv s1 2 r1 ok\n283 recv s1 1 r1 ok\n"
     "320 recv s1 3 group ok\n", False, "DUPLICATED: r1 got s1 seq 1"),
    ("a message told succeeded after a later one fails", "memory", "", SENT,
     "0 start\n120 recv s1 1 r1 ok\n320 recv s1 3 group ok\n330 recv s1 2 r1 ok\n", False, "REORDERED: r1 got s1 seq 2"),
    ("a send told failed that arrives fails", "memory", "",
     SENT + "400 begin 4 r1 1\n1400 sent 4 r1 failed 0 HTTP 503: store busy\n",
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n320 recv s1 3 group ok\n1500 recv s1 4 r1 ok\n",
     False, "FAILED-DELIVERED: s1 seq 4"),
    ("a send cut short by its sender's kill may arrive once", "memory", "500 kill-sender s1\n",
     SENT + "400 begin 4 r1 1\n",
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n320 recv s1 3 group ok\n450 recv s1 4 r1 ok\n",
     True, "result: PASS"),
    ("a corrupted message fails", "memory", "", SENT,
     "0 start\n120 recv s1 1 r1 ok\n270 recv s1 2 r1 ok\n320 recv s1 3 group ok\n330 recv ? 0 ? corrupt\n",
     False, "CORRUPTED"),
]


def main():
    failures = 0
    for name, store, events, sent, received, passes, text in CASES:
        with tempfile.TemporaryDirectory() as run:
            for file, content in (("events", events), ("send-s1.log", sent), ("recv-r1.log", received)):
                with open(os.path.join(run, file), "w") as f:
                    f.write(content)
            done = subprocess.run([sys.executable, REPORT, "--store", store, run], capture_output=True, text=True)
            ok = (done.returncode == 0) == passes and text in done.stdout
            print("%s: %s" % ("ok  " if ok else "FAIL", name))
            if not ok:
                failures += 1
                print(done.stdout + done.stderr)
    print("%d of %d cases failed" % (failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
