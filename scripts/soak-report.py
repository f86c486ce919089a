#!/usr/bin/env python3
"""The soak's accounting (scripts/soak.sh): reads the logs of one run and
prints, per sender and per receiver, what was sent, told failed, delivered,
lost, duplicated, reordered and corrupted, and exits 1 when delivery went
wrong in a way the documented guarantees (docs/reliability.md) do not
allow. Every message the sender was told succeeded must reach each of its
receivers once, in the order its sender sent them; a loss is excused only
when a fault of the run loses it by the docs, matched by time and name:
  - in reassembly at a receiver's kill: a message of several chunks to that
    receiver, begun before the kill, and the next one its sender owed that
    receiver after what the killed run got (one per kill and sender);
  - queued in the store when the store lost what it held: a dispatcher's
    SIGKILL with the memory store, its SIGTERM too without a state file, a
    Redis restarted without its data; begun before that, with nothing later
    of its sender reaching that receiver before it.
A message delivered twice is allowed only after its receiver's kill: the
last message the killed run handled, once per kill. A message told
"failed" must not arrive, unless its tries spent the whole time-out
(QOR_HTTP_TIMEOUT_MS, 90 s by default), as the docs allow; then once.
A send cut short by its sender's kill ("begin" without "sent") may
arrive once or not at all. A corrupted message, or one reaching a receiver
it was not sent to, always fails.
usage: soak-report.py [--store memory|memory-nostate|redis] RUN_FOLDER"""
import collections
import glob
import os
import sys

SHOWN = 20  # lines of evidence printed per kind of fault


def read(path):
    with open(path, errors="replace") as f:
        return [line.split() for line in f if line.strip()]


class Send:
    def __init__(self, begin, to, chunks):
        self.begin, self.to, self.chunks = begin, to, chunks
        self.end = None
        self.status = None  # "ok", "failed", or None: cut short by a kill
        self.why = ""


def losing_stops(events, store):
    """(time, what) of every fault after which the store no longer holds
    what it had queued."""
    stops = []
    for e in events:
        t = int(e[0])
        if e[1] == "kill-dispatcher" and store in ("memory", "memory-nostate"):
            if e[2] == "KILL" or store == "memory-nostate":
                stops.append((t, "a dispatcher SIG%s%s" % (e[2], " without state" if store == "memory-nostate" else "")))
        elif e[1] == "redis" and e[2] == "WIPE":
            stops.append((t, "a Redis restarted without its data"))
    return sorted(stops)


def main(run, store):
    events = read(os.path.join(run, "events"))
    stops = losing_stops(events, store)
    receiver_kills = collections.defaultdict(list)
    for e in events:
        if e[1] == "kill-receiver":
            receiver_kills[e[2]].append(int(e[0]))
    budget_ms = int(os.environ.get("QOR_HTTP_TIMEOUT_MS", "90000"))

    receivers = sorted(os.path.basename(p)[len("recv-"):-4] for p in glob.glob(os.path.join(run, "recv-*.log")))
    senders = sorted(os.path.basename(p)[len("send-"):-4] for p in glob.glob(os.path.join(run, "send-*.log")))

    sends = {s: {} for s in senders}  # sender -> seq -> Send
    for s in senders:
        for f in read(os.path.join(run, "send-%s.log" % s)):
            if len(f) >= 5 and f[1] == "begin":
                sends[s][int(f[2])] = Send(int(f[0]), f[3], int(f[4]))
            elif len(f) >= 5 and f[1] == "sent" and int(f[2]) in sends[s]:
                m = sends[s][int(f[2])]
                m.end, m.status, m.why = int(f[0]), f[4], " ".join(f[6:])

    def addressed(s, seq, r):
        m = sends.get(s, {}).get(seq)
        return m is not None and (m.to == r or m.to == "group")

    bad = collections.Counter()
    evidence = collections.defaultdict(list)

    def fault(kind, text):
        bad[kind] += 1
        if len(evidence[kind]) < SHOWN:
            evidence[kind].append(text)

    rows = []
    excused_by = collections.Counter()
    lost_by_sender = collections.Counter()
    totals = collections.Counter()
    for r in receivers:
        # Runs of the receiver: each "start" begins one; run i ended with
        # the receiver's i-th kill.
        runs = []
        for f in read(os.path.join(run, "recv-%s.log" % r)):
            if len(f) == 2 and f[1] == "start":
                runs.append([])
            elif len(f) == 6 and f[1] == "recv":
                if not runs:
                    runs.append([])
                if f[5] != "ok":
                    fault("corrupted", "%s got a corrupted message at %s (header: %s %s)" % (r, f[0], f[2], f[3]))
                    continue
                runs[-1].append((int(f[0]), f[2], int(f[3])))
        kills = receiver_kills[r]

        # Deliveries: (run, time) of each, per (sender, seq).
        delivered = collections.defaultdict(list)
        for i, lines in enumerate(runs):
            for t, s, seq in lines:
                delivered[(s, seq)].append((i, t))
                if not addressed(s, seq, r):
                    fault("misdelivered", "%s got %s seq %d, never sent to it" % (r, s, seq))

        # Duplicates: the last message a killed run handled may come again,
        # once per kill (it was in the handler, or not yet acknowledged).
        last_of_run = {i: (lines[-1][1], lines[-1][2]) for i, lines in enumerate(runs[:len(kills)]) if lines}
        used = set()
        duplicated = allowed = 0
        for key, ds in delivered.items():
            for (j, t) in ds[1:]:
                duplicated += 1
                first_run = ds[0][0]
                m = next((i for i in range(first_run, j) if i not in used and last_of_run.get(i) == key), None)
                if m is not None:
                    used.add(m)
                    allowed += 1
                else:
                    fault("duplicated", "%s got %s seq %d again at %d (first at %d), matched to no kill of it" % (
                        r, key[0], key[1], t, ds[0][1]))

        # Order: per sender, the messages told succeeded in the order sent.
        reordered = 0
        highest = {}
        seen = set()
        for lines in runs:
            for t, s, seq in lines:
                m = sends.get(s, {}).get(seq)
                if m is None or m.status != "ok" or (s, seq) in seen:
                    continue
                seen.add((s, seq))
                if seq < highest.get(s, 0):
                    reordered += 1
                    fault("reordered", "%s got %s seq %d (to %s) at %d after seq %d" % (r, s, seq, m.to, t, highest[s]))
                highest[s] = max(highest.get(s, 0), seq)

        # What each killed run owed per sender: the first message told
        # succeeded after the highest it had got from that sender so far.
        got_upto = {}
        owed = collections.defaultdict(list)  # (sender, seq) -> kill times
        for i, lines in enumerate(runs[:len(kills)]):
            for t, s, seq in lines:
                got_upto[s] = max(got_upto.get(s, 0), seq)
            for s in senders:
                nxt = next((q for q in sorted(sends[s]) if q > got_upto.get(s, 0) and sends[s][q].status == "ok"
                            and addressed(s, q, r)), None)
                if nxt is not None:
                    owed[(s, nxt)].append(kills[i])

        # First deliveries per sender, by time, for the store losses.
        firsts = collections.defaultdict(list)
        for (s, seq), ds in delivered.items():
            firsts[s].append((ds[0][1], seq))

        expected = lost = excused = failed_delivered = 0
        for s in senders:
            for seq, m in sorted(sends[s].items()):
                if m.to != r and m.to != "group":
                    continue
                ds = delivered.get((s, seq), [])
                if m.status == "failed":
                    if ds:
                        failed_delivered += 1
                        if m.end - m.begin >= budget_ms and len(ds) == 1:
                            excused_by["told failed after the whole time-out, delivered once"] += 1
                        else:
                            fault("failed-delivered", "%s seq %d to %s, told failed after %d ms (%s), reached %s" % (
                                s, seq, m.to, m.end - m.begin, m.why, r))
                    continue
                if m.status is None:
                    continue  # cut short by its sender's kill: once or not at all
                expected += 1
                if ds:
                    continue
                lost += 1
                lost_by_sender[s] += 1
                if m.chunks > 1 and any(m.begin < k for k in owed.get((s, seq), [])):
                    excused += 1
                    excused_by["in reassembly at a receiver kill"] += 1
                    continue
                stop = next(((t, what) for t, what in stops if t > m.begin), None)
                if stop is not None and not any(t < stop[0] and q > seq for t, q in firsts[s]):
                    excused += 1
                    excused_by["queued at " + stop[1]] += 1
                    continue
                fault("lost", "%s seq %d to %s (%d chunks, begun %d, ok at %d) never reached %s" % (
                    s, seq, m.to, m.chunks, m.begin, m.end, r))
        rows.append((r, expected, sum(1 for ds in delivered.values() if ds), lost, excused, lost - excused,
                     duplicated, allowed, reordered, failed_delivered))
        totals["expected"] += expected
        totals["lost"] += lost
        totals["excused"] += excused

    print("%-8s %7s %7s %12s %10s" % ("sender", "begun", "ok", "told-failed", "cut-short"))
    for s in senders:
        ms = sends[s].values()
        print("%-8s %7d %7d %12d %10d" % (s, len(ms), sum(1 for m in ms if m.status == "ok"),
                                          sum(1 for m in ms if m.status == "failed"),
                                          sum(1 for m in ms if m.status is None)))
    print("%-8s %8s %9s %5s %7s %11s %10s %7s %9s %16s" % (
        "receiver", "expected", "delivered", "lost", "excused", "unexplained", "duplicated", "allowed",
        "reordered", "failed-delivered"))
    for row in rows:
        print("%-8s %8d %9d %5d %7d %11d %10d %7d %9d %16d" % row)
    for why, n in sorted(excused_by.items()):
        print("excused: %d %s" % (n, why))
    counts = collections.Counter((e[1], e[2]) if e[1] in ("kill-dispatcher", "redis") else (e[1], "") for e in events)
    print("faults: dispatcher SIGTERM %d, SIGKILL %d; receivers killed %d; senders killed %d; "
          "Redis SIGKILL %d, SIGSTOP %d, restarted empty %d" % (
              counts[("kill-dispatcher", "TERM")], counts[("kill-dispatcher", "KILL")],
              counts[("kill-receiver", "")], counts[("kill-sender", "")],
              counts[("redis", "KILL")], counts[("redis", "STOP")], counts[("redis", "WIPE")]))
    for kind in sorted(evidence):
        for line in evidence[kind]:
            print("%s: %s" % (kind.upper(), line))
        if bad[kind] > len(evidence[kind]):
            print("%s: ... %d more" % (kind.upper(), bad[kind] - len(evidence[kind])))
    failing = sum(bad.values())
    print("result: %s" % ("PASS" if failing == 0 else "FAIL (%s)" % ", ".join(
        "%d %s" % (n, kind) for kind, n in sorted(bad.items()))))
    return 0 if failing == 0 else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    store = "memory"
    if len(args) >= 2 and args[0] == "--store":
        store = args[1]
        args = args[2:]
    if len(args) != 1 or store not in ("memory", "memory-nostate", "redis"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(args[0], store))
