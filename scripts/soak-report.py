#!/usr/bin/env python3
"""The soak's accounting (scripts/soak.sh): reads the logs of one run and
prints, per sender and per receiver, what was sent, told failed, delivered,
lost, duplicated, reordered and corrupted. Exits 1 when a message was
corrupted, or lost without an explanation the dispatcher's documented
guarantee gives (docs/reliability.md):
  - the sender was told the send failed;
  - the dispatcher was killed (SIGKILL: the memory store loses what it
    queued) within WINDOW seconds after the send;
  - the receiver was killed within WINDOW seconds after the send: a
    receiver that dies loses at most its queue bound (one message) and a
    message whose chunks had only partly arrived, so each such kill
    explains at most two messages.
A send cut short by a sender's kill has no log line and is not counted.
With --durable-store (the mailboxes in Redis) a dispatcher's SIGKILL loses
nothing, and explains no loss.
usage: soak-report.py [--durable-store] RUN_FOLDER"""
import collections
import glob
import os
import sys

WINDOW_MS = 10000
PER_RECEIVER_KILL = 2


def read(path):
    with open(path, errors="replace") as f:
        return [line.split() for line in f if line.strip()]


def main(run, durable):
    events = read(os.path.join(run, "events"))
    all_kills = [int(e[0]) for e in events if e[1] == "kill-dispatcher" and e[2] == "KILL"]
    dispatcher_kills = [] if durable else all_kills
    receiver_kills = collections.defaultdict(list)
    for e in events:
        if e[1] == "kill-receiver":
            receiver_kills[e[2]].append(int(e[0]))

    receivers = sorted(os.path.basename(p)[len("recv-"):-4] for p in glob.glob(os.path.join(run, "recv-*.log")))
    senders = sorted(os.path.basename(p)[len("send-"):-4] for p in glob.glob(os.path.join(run, "send-*.log")))

    sent = {}  # (sender, seq) -> (time, to, ok)
    told_failed = collections.Counter()
    for s in senders:
        for f in read(os.path.join(run, "send-%s.log" % s)):
            if len(f) == 5 and f[1] == "sent":
                sent[(s, int(f[2]))] = (int(f[0]), f[3], f[4] == "ok")
                if f[4] != "ok":
                    told_failed[s] += 1

    got = {r: collections.Counter() for r in receivers}
    corrupted = collections.Counter()
    reordered = collections.Counter()
    for r in receivers:
        highest = {}
        for f in read(os.path.join(run, "recv-%s.log" % r)):
            if len(f) != 6 or f[1] != "recv":
                continue
            if f[5] != "ok":
                corrupted[r] += 1
                continue
            key = (f[2], int(f[3]))
            if got[r][key] == 0 and key[1] < highest.get(key[0], 0):
                reordered[r] += 1
            got[r][key] += 1
            highest[key[0]] = max(highest.get(key[0], 0), key[1])

    explained_left = {r: {t: PER_RECEIVER_KILL for t in receiver_kills[r]} for r in receivers}
    rows_r = []
    lost_by_sender = collections.Counter()
    unexplained_total = 0
    for r in receivers:
        expected = lost = explained = unexplained = 0
        for (s, seq), (t, to, ok) in sorted(sent.items(), key=lambda kv: kv[1][0]):
            if to != r and to != "group":
                continue
            if got[r][(s, seq)]:
                expected += 1
                continue
            if not ok:
                continue  # told failed: it may or may not have arrived
            expected += 1
            lost += 1
            lost_by_sender[s] += 1
            if any(t <= k <= t + WINDOW_MS for k in dispatcher_kills):
                explained += 1
                continue
            kill = next((k for k in explained_left[r] if t <= k <= t + WINDOW_MS and explained_left[r][k] > 0), None)
            if kill is not None:
                explained_left[r][kill] -= 1
                explained += 1
                continue
            unexplained += 1
            print("UNEXPLAINED: %s seq %d to %s sent at %d never reached %s" % (s, seq, to, t, r))
        delivered = sum(1 for k, n in got[r].items() if n)
        duplicated = sum(n - 1 for n in got[r].values() if n > 1)
        rows_r.append((r, expected, delivered, lost, explained, unexplained, duplicated, reordered[r], corrupted[r]))
        unexplained_total += unexplained

    print("%-10s %8s %12s %6s" % ("sender", "sent", "told-failed", "lost"))
    for s in senders:
        n = sum(1 for (x, _), v in sent.items() if x == s)
        print("%-10s %8d %12d %6d" % (s, n - told_failed[s], told_failed[s], lost_by_sender[s]))
    print("%-10s %8s %9s %6s %9s %11s %10s %9s %9s" % (
        "receiver", "expected", "delivered", "lost", "explained", "unexplained", "duplicated", "reordered", "corrupted"))
    for row in rows_r:
        print("%-10s %8d %9d %6d %9d %11d %10d %9d %9d" % row)
    print("faults: dispatcher SIGTERM %d, SIGKILL %d; receivers killed %d; senders killed %d" % (
        sum(1 for e in events if e[1] == "kill-dispatcher" and e[2] == "TERM"), len(all_kills),
        sum(len(v) for v in receiver_kills.values()), sum(1 for e in events if e[1] == "kill-sender")))
    bad = unexplained_total + sum(corrupted.values())
    print("result: %s" % ("PASS" if bad == 0 else "FAIL (%d unexplained losses, %d corrupted)" % (
        unexplained_total, sum(corrupted.values()))))
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    durable = "--durable-store" in args
    args = [a for a in args if a != "--durable-store"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(args[0], durable))
