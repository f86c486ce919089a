#!/usr/bin/env python3
"""The benchmark's statistics and report (scripts/bench.sh): reads the
samples of one run (a line per sample: KEY<TAB>SIDE<TAB>VALUE, SIDE being
project or anchor) and writes, in RESULTS:
  NAME.md           the table docs/performance.md reads, the causes and
                    the plot data;
  NAME.csv          the table's rows;
  NAME-samples.csv  every sample;
and, in PLOT_DATA, throughput.dat and latency.dat for gnuplot.

A figure is the median of a key's samples on one side; its spread is
(max - min) / median, in percent. The ratio is project / anchor, of the
medians as the table prints them. A key without samples prints "-".

usage: bench-report.py --samples FILE --results DIR --name NAME
                       --plot-data DIR [the run's facts, see --help]"""
import argparse
import os
import re
import sys

# id | path | unit | key | goal kind (ge, le: the ratio; abs: the
# project's figure; none: a reference row) | goal. {threads}, {drain_n}
# and {mem_n} are the run's.
ROWS = [
    ("send256", "send, 256 B chunks/s vs a raw keep-alive libcurl POST loop to the same route",
     "chunks/s", "send_rate_256", "ge", "0.95"),
    ("send64k", "send, 64 KiB chunks/s vs the same raw loop", "chunks/s", "send_rate_65536", "ge",
     "0.97"),
    ("cpu64k", "send, sender CPU per 64 KiB chunk vs the raw loop", "µs", "send_cpu_65536", "le",
     "1.15"),
    ("disp64k",
     "dispatcher, 64 KiB POSTs/s vs nginx reading the body (1 worker; wrk, 4 connections)",
     "POSTs/s", "wrk_64k", "ge", "0.9"),
    ("disp64kdrained",
     "dispatcher, the same while a raw poller drains the sink (nginx keeps nothing either)",
     "POSTs/s", "wrk_64k_drained", "ge", "0.9"),
    ("disp256c16",
     "dispatcher, 256 B post-to-peer at 16 connections vs nginx with 4 workers, "
     "dispatcher with {threads}", "POSTs/s", "wrk_256_c16", "ge", "0.8"),
    ("lat64k",
     "send → handler in another process, 64 KiB, p50 vs a minimal long-poll server "
     "answering a raw client", "µs", "lat_p50_65536", "le", "1.5"),
    ("lat256p50", "send → handler, 256 B, p50", "µs", "lat_p50_256", "le", "1.15"),
    ("lat256p99", "send → handler, 256 B, p99", "µs", "lat_p99_256", "le", "1.3"),
    ("drain",
     "one receiver draining {drain_n} queued 256 B messages vs a raw libcurl poller",
     "messages/s", "drain_rate", "ge", "0.95"),
    ("big64k",
     "one 16 MiB message A→B, MiB/s vs one libcurl upload of 16 MiB to nginx, "
     "default chunk size", "MiB/s", "big_default", "ge", "0.3"),
    ("big1m", "one 16 MiB message A→B, 1 MiB chunks, same anchor", "MiB/s", "big_1mib", "ge",
     "0.6"),
    ("bigchain64k",
     "(reference) the raw chain through the same dispatcher, default chunk size: raw POSTs "
     "of chunk-sized bodies to a mailbox that the raw poller drains, same anchor",
     "MiB/s", "big_chain_default", "none", ""),
    ("bigchain1m", "(reference) the same raw chain, 1 MiB chunks", "MiB/s", "big_chain_1mib",
     "none", ""),
    ("mem", "dispatcher memory per held poll vs the minimal long-poll server ({mem_n} polls)",
     "KB", "mem_kb", "le", "1.1"),
    ("memnginx",
     "(reference) the same against nginx holding a connection whose request head is not "
     "complete", "KB", "mem_kb_nginx", "none", ""),
    ("wakeidle", "idle peer: wake-ups per second (anchor: the raw poller holding its poll)",
     "/s", "wake_idle", "abs", "1"),
    ("wakedown", "peer while the dispatcher is down: wake-ups per second", "/s", "wake_down",
     "abs", "5"),
    ("burst",
     "10,000 polls opened at once: ms until the dispatcher holds them all (a SYN dropped at "
     "a full listen queue is sent again after 1 s)", "ms", "burst_held_ms", "none", ""),
    ("burstoverflow",
     "the same: the kernel's listen overflows meanwhile (the machine's TcpExt counter)", "",
     "burst_overflows", "abs", "0"),
    ("expiry256",
     "p99 of small requests (a send and a poll, every 500 µs) while a mailbox of "
     "100,000 × 256 B expires, vs the same with nothing expiring", "µs", "expiry_256_p99",
     "le", "1.3"),
    ("expiry1m", "the same while a mailbox of 1,000 × 1 MiB expires", "µs", "expiry_1m_p99",
     "le", "1.3"),
    ("expirymany", "the same while 50,000 mailboxes of one message expire", "µs",
     "expiry_many_p99", "le", "1.3"),
]

NUMBER = re.compile(r"^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def number(text):
    """The number a text starts with, 0 when none (as awk reads a field)."""
    match = NUMBER.match(text)
    return float(match.group(0)) if match else 0.0


def read_samples(path):
    """{(key, side): [value, ...]}, and the lines in the order they came."""
    samples, lines = {}, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                raise ValueError(f"{path}: not KEY<TAB>SIDE<TAB>VALUE: {line!r}")
            key, side, value = fields
            samples.setdefault((key, side), []).append(number(value))
            lines.append(line)
    return samples, lines


def stats(samples, key, side):
    """(median, spread) as printed: "%g" and "%.0f"; ("-", "-") without samples."""
    values = sorted(samples.get((key, side), []))
    n = len(values)
    if n == 0:
        return "-", "-"
    m = values[(n - 1) // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
    spread = (values[-1] - values[0]) / m * 100 if m > 0 else 0
    return "%g" % m, "%.0f" % spread


def median(samples, key, side):
    return stats(samples, key, side)[0]


def ratio(project, anchor):
    """project / anchor of the printed medians, "%.3f"; "-" when either is missing
    or the anchor is 0."""
    if project == "-" or anchor == "-":
        return "-"
    b = number(anchor)
    return "-" if b == 0 else "%.3f" % (number(project) / b)


def met(kind, r, project, goal):
    if kind == "abs":
        return "yes" if number(project) <= float(goal) else "no"
    if r == "-":
        # A missing ratio compares as text, below every figure: it meets
        # no "at least" and every "at most" (the project's figure is then
        # missing too, and the row says "—" below).
        return "no" if kind == "ge" else "yes"
    if kind == "ge":
        return "yes" if float(r) >= float(goal) else "no"
    return "yes" if float(r) <= float(goal) else "no"


def wider(project_spread, anchor_spread):
    """The spread of the side that varies more."""
    if anchor_spread == "-" or number(project_spread) > number(anchor_spread):
        return project_spread
    return anchor_spread


def triple(text):
    """The three figures of "a b c" (syscalls per request), empty where missing."""
    fields = text.split()
    return (fields + ["", "", ""])[:3]


def write_report(args, samples, lines):
    sizes = args.send_sizes.split(",")
    conns = args.sweep_conns.split(",")
    threads = f"{args.threads} thread" + ("" if args.threads == "1" else "s")
    md_path = os.path.join(args.results, args.name + ".md")
    csv_path = os.path.join(args.results, args.name + ".csv")
    md, csv = [], ["id,path,unit,project,anchor,ratio,spread_pct,goal,met"]

    project_pieces = f"; project pieces from {args.project_build}" if args.project_build else ""
    cpus = f" (to cores {args.cpus})" if args.cpus else ""
    md += [f"# Benchmark {args.name}", "",
           f"Tree: {args.tree}{project_pieces}.",
           f"{args.cores} cores ({args.cpu}), pinned: {args.pinned}{cpus}."]
    if args.only:
        md.append(f"Only these rows: {args.only}.")
    md += [f"{args.reps} interleaved repetitions; figures are medians; ratio = project ÷ anchor;",
           "spread = (max − min) ÷ median, of the side that varies more."]
    if args.quick:
        md.append("Quick run: shorter windows and fewer samples than the full run.")
    md += ["", "| path | project | anchor | ratio | spread | goal | met? |",
           "|---|---:|---:|---:|---:|---:|:---:|"]

    for row_id, path, unit, key, kind, goal in ROWS:
        path = path.format(threads=threads, drain_n=args.drain_n, mem_n=args.mem_n)
        pm, ps = stats(samples, key, "project")
        am, as_ = stats(samples, key, "anchor")
        r = ratio(pm, am)
        spread = wider(ps, as_)
        if kind == "ge":
            goal_text, ok = f"≥ {goal}", met(kind, r, pm, goal)
        elif kind == "le":
            goal_text, ok = f"≤ {goal}", met(kind, r, pm, goal)
        elif kind == "abs":
            goal_text, ok = f"≤ {goal}{unit}", met(kind, r, pm, goal)
        else:
            goal_text, ok = "—", "—"
        # A row this run did not measure (--only) meets nothing.
        if pm == "-":
            ok = "—"
        md.append(f"| {path} | {pm} {unit} | {am} | {r} | {spread}% | {goal_text} | {ok} |")
        csv.append(f'{row_id},"{path}",{unit},{pm},{am},{r},{spread},"{goal_text}",{ok}')

    sd = triple(args.syscalls_dispatcher)
    sn = triple(args.syscalls_nginx)
    md += ["", "## Causes", "",
           "Syscalls per 64 KiB POST (strace -c of the server over 1000 POSTs from one raw "
           "libcurl loop):", "",
           "| server | reads | epoll_wait | all syscalls |",
           "|---|---:|---:|---:|",
           f"| qor-msgdispatcher | {sd[0]} | {sd[1]} | {sd[2]} |",
           f"| nginx, body read into memory | {sn[0]} | {sn[1]} | {sn[2]} |", "",
           f"CRC-32 share of the CPU samples (perf), 64 KiB messages: sender {args.crc_sender}%, "
           f"receiver {args.crc_receiver}%.", "",
           "## Plot data", "",
           "Send throughput against payload size (MiB/s of payload, medians):", "",
           "| payload | project | anchor |",
           "|---:|---:|---:|"]
    throughput, latency = [], []
    for size in sizes:
        p, a = (median(samples, f"send_mibps_{size}", side) for side in ("project", "anchor"))
        md.append(f"| {size} B | {p} | {a} |")
        throughput.append(f"{size} {p} {a}")
    md += ["",
           "256 B POSTs under wrk (one run each), the dispatcher (1 thread) against nginx "
           "(1 worker), latency in µs:", "",
           "| connections | dispatcher p50 | dispatcher p99 | nginx p50 | nginx p99 | "
           "dispatcher POSTs/s | nginx POSTs/s |",
           "|---:|---:|---:|---:|---:|---:|---:|"]
    for c in conns:
        p50, p99, a50, a99, pr, ar = (median(samples, key, side) for key, side in (
            (f"sweep_c{c}_p50", "project"), (f"sweep_c{c}_p99", "project"),
            (f"sweep_c{c}_p50", "anchor"), (f"sweep_c{c}_p99", "anchor"),
            (f"sweep_c{c}", "project"), (f"sweep_c{c}", "anchor")))
        md.append(f"| {c} | {p50} | {p99} | {a50} | {a99} | {pr} | {ar} |")
        latency.append(f"{c} {p50} {p99} {a50} {a99}")
    md += ["", f"![throughput and latency]({args.name}.png)"]

    def write(path, text_lines):
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in text_lines))

    write(md_path, md)
    write(csv_path, csv)
    write(os.path.join(args.results, args.name + "-samples.csv"),
          ["key,side,value"] + [line.replace("\t", ",") for line in lines])
    write(os.path.join(args.plot_data, "throughput.dat"), throughput)
    write(os.path.join(args.plot_data, "latency.dat"), latency)


def main(argv):
    parser = argparse.ArgumentParser(
        description="Writes the benchmark's report from the samples of one run.")
    parser.add_argument("--samples", required=True, help="KEY<TAB>SIDE<TAB>VALUE lines")
    parser.add_argument("--results", required=True, help="folder of NAME.md, .csv, -samples.csv")
    parser.add_argument("--name", required=True, help="the run's name (NAME.md)")
    parser.add_argument("--plot-data", required=True, help="folder of gnuplot's .dat files")
    parser.add_argument("--tree", default="", help="the tree's commit, as 'HASH subject'")
    parser.add_argument("--project-build", default="", help="where the project's pieces came from")
    parser.add_argument("--cores", default="", help="the machine's cores")
    parser.add_argument("--cpu", default="", help="the processor's model name")
    parser.add_argument("--pinned", default="false", help="true when pinned to cores")
    parser.add_argument("--cpus", default="", help="QOR_BENCH_CPUS, when given")
    parser.add_argument("--only", default="", help="the groups run, when not all")
    parser.add_argument("--reps", default="3", help="repetitions per row")
    parser.add_argument("--quick", action="store_true", help="a --quick run")
    parser.add_argument("--threads", default="1", help="the dispatcher's threads in disp256c16")
    parser.add_argument("--drain-n", default="", help="messages the drain row queues")
    parser.add_argument("--mem-n", default="", help="polls the mem row holds")
    parser.add_argument("--send-sizes", required=True, help="payload sizes, comma-separated")
    parser.add_argument("--sweep-conns", required=True, help="connections, comma-separated")
    parser.add_argument("--syscalls-dispatcher", default="- - -", help="'reads epoll_waits all'")
    parser.add_argument("--syscalls-nginx", default="- - -", help="'reads epoll_waits all'")
    parser.add_argument("--crc-sender", default="-", help="CRC-32 share, percent")
    parser.add_argument("--crc-receiver", default="-", help="CRC-32 share, percent")
    args = parser.parse_args(argv)
    try:
        samples, lines = read_samples(args.samples)
        write_report(args, samples, lines)
    except (OSError, ValueError) as error:
        print(f"bench-report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
