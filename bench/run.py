#!/usr/bin/env python3
"""Times linerec against the write limit and an older build, paired run by run.

    python3 bench/run.py [--megabytes 100] [--pairs 21] [--old f265441 | --vs-build DIR]
                         [--only tmpfs,disk,pipe,cpus,null,copies,dense,memory]
                         [--no-huge-memory] [--huge] [--json FILE]

Builds linerec, the baseline and the corpus generator in build-bench/, the
older build from git in a scratch worktree, writes the short, long and mixed
corpora to a tmpfs, checks that linerec agrees with the baseline (short and
long) and with the older build (all three), and then runs the parts asked
for, each printing its rows as it finishes and all of them again at the end.

Every timed row runs two shell lines in turn, a warm-up pair first and the
order swapped every pair, and gives the medians of the ratios of their wall
and of their CPU time (user and system of the whole line), pair by pair:
linerec against the write limit and against the older build. The write limit
writes as many bytes as linerec writes there from /dev/zero in 1 MiB blocks
with dd, nothing read and nothing converted; and again after reading the
input once with cat.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
LINEREC = os.path.join(BUILD, "linerec")
BASELINE = os.path.join(BUILD, "bench", "baseline")
MAKE_CORPUS = os.path.join(BUILD, "bench", "make_corpus")
DISK = os.path.join(BUILD, "disk-records")
WORK = "/dev/shm/linerec-bench"
CORPORA = ["short", "long", "mixed"]
# Dense shapes and their sizes in MiB, a record for every byte or two: patchy is mostly short entries.
DENSE = [("lf", 4), ("crlf", 4), ("letters", 4), ("cr", 16), ("patchy", 32)]
MEMORY_SIZES = [("1 MB", 10**6), ("10 MB", 10**7), ("100 MB", 10**8), ("1 GB", 10**9)]
OLD, OLD_NAME = "3966e7e", "1.5"
PARTS = {
    "tmpfs": "records to the tmpfs, echo lines to /dev/null",
    "disk": f"records to the disk-backed file system of {BUILD}, echo lines to /dev/null",
    "pipe": "records and echo lines to standard output, or echo lines alone, into `| cat > /dev/null`",
    "cpus": "records to the tmpfs, on one CPU, two and all (taskset)",
    "null": "records and echo lines to /dev/null: the converter alone",
    "copies": "three times as many copies of the long corpus as CPUs, as many at a time as CPUs",
    "dense": "dense shapes, records to the tmpfs, echo lines to /dev/null; peak resident memory",
    "memory": "peak resident memory, records to a file on the tmpfs and to /dev/null",
}


def q(path):
    return shlex.quote(path)


def cmake_build(source, folder, *options):
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                    *options], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j"], check=True, stdout=subprocess.DEVNULL)


def build_old(commit):
    """linerec as it was at commit, built the same way in a scratch
    worktree; None where git or the commit is not there."""
    tree = os.path.join(BUILD, f"old-{commit}")
    if not os.path.isdir(tree):
        if subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, commit],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return None
    cmake_build(tree, tree + "-build")
    return os.path.join(tree + "-build", "linerec")


def make_corpus(kind, size, path):
    with open(path, "wb") as out:
        subprocess.run([MAKE_CORPUS, kind, str(size), "1"], stdout=out, stderr=subprocess.DEVNULL, check=True)


def peak_memory_kib(args):
    """Runs args under /usr/bin/time; gives its exit status and peak resident memory."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return done.returncode, int(done.stderr.decode().split()[-1])


def run_once(line):
    """Wall and CPU seconds of one shell line, its children's CPU included."""
    null = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter()
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", line], os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    _, _, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(null)
    return wall, usage.ru_utime + usage.ru_stime


def paired(a, b, pairs):
    """Shell lines A and B in turn, a warm-up pair first, B first every other
    pair so that neither always runs in the other's wake: the median of A's
    wall time and the medians of the ratios A/B of wall and CPU time, pair
    by pair, so that a drift of the machine's pace between pairs cancels."""
    seconds, walls, cpus = [], [], []
    for n in range(pairs + 1):
        if n % 2:
            (wb, cb), (wa, ca) = run_once(b), run_once(a)
        else:
            (wa, ca), (wb, cb) = run_once(a), run_once(b)
        if n:
            seconds.append(wa)
            walls.append(wa / wb)
            cpus.append(ca / max(cb, 1e-9))
    return {"seconds": statistics.median(seconds), "wall": statistics.median(walls),
            "cpu": statistics.median(cpus)}


def write_limit(text, *writes):
    """The write limit as a shell line: each (bytes, target) written from
    /dev/zero in 1 MiB blocks, all at once, nothing read; a target of '|' is
    a pipe, as the system makes it, into a reader that discards. With text,
    the input is read once first."""
    lines = []
    for size, target in writes:
        dd = f"dd if=/dev/zero bs=1M count={size} iflag=count_bytes status=none"
        lines.append(f"{dd} | cat > /dev/null" if target == "|" else f"{dd} of={q(target)}")
    return (f"cat {q(text)} > /dev/null; " if text else "") + " & ".join(lines) + "; wait"


def remove_records():
    for folder in (WORK, DISK):
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if name.endswith(".rec"):
                os.remove(os.path.join(folder, name))


class Bench:
    def __init__(self, pairs, other, label):
        self.pairs, self.other, self.label = pairs, other, label
        self.rows, self.memory, self.sizes = [], [], {}
        self.width = max(14, len(label) + 2)

    def header(self):
        return (f"{'part':7} {'corpus':7} {'where':30} {'linerec s':>9} {'/ writes only':>14} {'/ read, write':>14} "
                f"{'/ ' + self.label:>{self.width}}")

    def print_row(self, row):
        cells = [f"{row[k]['wall']:5.2f} ({row[k]['cpu']:4.2f})" if k in row else "-"
                 for k in ("writes", "limit", "other")]
        print(f"{row['part']:7} {row['corpus']:7} {row['where']:30} {row['other']['seconds']:9.3f} "
              f"{cells[0]:>14} {cells[1]:>14} {cells[2]:>{self.width}}", flush=True)

    def row(self, part, corpus, where, line, writes=None, text=None):
        """line(program, name) is the shell line that runs program with its
        records to a file called name, where the row puts them; writes, the
        (bytes, target) of the write limit, which is also run after reading
        text."""
        ours = line(LINEREC, "a.rec")
        row = {"part": part, "corpus": corpus, "where": where}
        if writes:
            row["writes"] = paired(ours, write_limit(None, *writes), self.pairs)
            row["limit"] = paired(ours, write_limit(text, *writes), self.pairs)
        row["other"] = paired(ours, line(self.other, "b.rec"), self.pairs)
        remove_records()
        self.rows.append(row)
        self.print_row(row)

    def peak(self, corpus, size, place, text, out):
        entry = {"corpus": corpus, "size": size, "place": place}
        for name, program in (("linerec", LINEREC), ("other", self.other)):
            status, entry[name] = peak_memory_kib([program, text, out])
            if status != 0:
                entry[name + " status"] = status
        remove_records()
        self.memory.append(entry)
        self.print_peak(entry)

    def print_peak(self, e):
        notes = "".join(f" ({k} {v})" for k, v in e.items() if k.endswith("status"))
        print(f"peak    {e['corpus']:7} {e['size']:>7} {e['place']:10} linerec {e['linerec'] / 1024:6.1f} MiB, "
              f"{self.label} {e['other'] / 1024:6.1f} MiB{notes}", flush=True)


def places(b, part):
    """The rows of the tmpfs, disk, pipe, cpus and null parts, each corpus."""
    cpus = sorted(os.sched_getaffinity(0))
    for corpus in CORPORA:
        text = q(f"{WORK}/{corpus}.txt")
        records, echo = b.sizes[corpus]
        if part in ("tmpfs", "disk"):
            folder = WORK if part == "tmpfs" else DISK
            b.row(part, corpus, f"records to the {part}",
                  lambda p, name: f"{q(p)} {text} {q(folder + '/' + name)} > /dev/null",
                  [(records, f"{folder}/limit.rec")], text)
        elif part == "pipe":
            b.row(part, corpus, "records into a pipe", lambda p, name: f"{q(p)} {text} | cat > /dev/null",
                  [(records + echo, "|")], text)
            b.row(part, corpus, "echo into a pipe", lambda p, name: f"{q(p)} {text} {q(WORK + '/' + name)} "
                  f"| cat > /dev/null", [(records, f"{WORK}/limit.rec"), (echo, "|")], text)
        elif part == "cpus":
            # The last CPUs: the first often takes the most interrupts.
            for where, chosen in (("on 1 CPU", cpus[-1:]), ("on 2 CPUs", cpus[-2:]),
                                  (f"on all {len(cpus)} CPUs", cpus)):
                prefix = "taskset -c " + ",".join(map(str, chosen))
                b.row(part, corpus, where,
                      lambda p, name: f"{prefix} {q(p)} {text} {q(WORK + '/' + name)} > /dev/null")
        else:
            b.row(part, corpus, "records to /dev/null", lambda p, name: f"{q(p)} {text} /dev/null > /dev/null")


def copies(b):
    cpus = len(os.sched_getaffinity(0))
    count = 3 * cpus
    need = count * b.sizes["long"][0] + (1 << 30)
    if shutil.disk_usage(WORK).free < need:
        print(f"copies  skipped: {need >> 20} MiB free needed on {WORK}")
        return
    for i in range(count):
        os.link(f"{WORK}/long.txt", f"{WORK}/side{i}.txt")
    try:
        b.row("copies", "long", f"{count} copies, {cpus} at a time",
              lambda p, name: f"seq 0 {count - 1} | xargs -P {cpus} -I{{}} {q(p)} {q(WORK)}/side{{}}.txt "
                              f"{q(WORK)}/side{{}}.{name} > /dev/null")
    finally:
        for i in range(count):
            os.remove(f"{WORK}/side{i}.txt")


def dense(b):
    text = f"{WORK}/dense.txt"
    try:
        for kind, mib in DENSE:
            make_corpus(kind, mib << 20, text)
            b.row("dense", kind, f"{mib} MiB, records to the tmpfs",
                  lambda p, name: f"{q(p)} {q(text)} {q(WORK + '/' + name)} > /dev/null")
            b.peak(kind, f"{mib} MiB", "tmpfs", text, f"{WORK}/peak.rec")
    finally:
        if os.path.exists(text):
            os.remove(text)


def memory(b, huge_memory, megabytes):
    text = f"{WORK}/memory.txt"
    try:
        for corpus in CORPORA:
            for label, size in MEMORY_SIZES:
                if size >= 10**9:
                    if not huge_memory:
                        continue
                    # The corpus, its records, and a tenth to spare.
                    need = int(size * (1 + b.sizes[corpus][0] / (megabytes * 1e6)) * 1.1)
                    if shutil.disk_usage(WORK).free < need:
                        print(f"peak    {corpus:7} {label:>7} skipped: {need >> 20} MiB free needed on {WORK}")
                        continue
                make_corpus(corpus, size, text)
                for place, out in (("tmpfs", f"{WORK}/peak.rec"), ("/dev/null", os.devnull)):
                    b.peak(corpus, label, place, text, out)
                os.remove(text)
    finally:
        if os.path.exists(text):
            os.remove(text)


def same_output(corpus, program, reference):
    """Whether program writes the same records and echo lines as reference."""
    outputs = []
    for name, args in (("a", [program]), ("b", [reference])):
        rec, echo = f"{WORK}/{corpus}.{name}.rec", f"{WORK}/{corpus}.{name}.echo"
        with open(echo, "wb") as out:
            subprocess.run(args + [f"{WORK}/{corpus}.txt", rec], stdout=out, stderr=subprocess.DEVNULL)
        outputs.append((rec, echo))
    same = all(subprocess.run(["cmp", "-s", a, b]).returncode == 0 for a, b in zip(*outputs))
    sizes = tuple(os.path.getsize(path) for path in outputs[0])
    for path in outputs[0] + outputs[1]:
        os.remove(path)
    return same, sizes


def huge_run():
    """More than 4 GiB through a named pipe: every record counted, and the summary agrees."""
    size = 4_600_000_000
    fifo = f"{WORK}/huge.fifo"
    os.mkfifo(fifo)
    start = time.perf_counter()
    # linerec opens the pipe by name; the generator feeds it.
    converter = subprocess.Popen([LINEREC, fifo, "/dev/null"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(fifo, "wb") as pipe:
        generator = subprocess.Popen([MAKE_CORPUS, "short", str(size), "7"], stdout=pipe, stderr=subprocess.PIPE)
    echoes = 0
    while chunk := converter.stdout.read(1 << 20):
        echoes += chunk.count(b"\n")
    err = converter.stderr.read().decode()
    status = converter.wait()
    lines = int(generator.stderr.read())
    generator.wait()
    elapsed = time.perf_counter() - start
    os.remove(fifo)
    summary = re.fullmatch(r"Truncated fields in (\d+) of (\d+) records\n", err)
    ok = status == 0 and echoes == lines and summary is not None and int(summary.group(2)) == lines
    print(f"\n{size / 2**30:.2f} GiB through a named pipe: {lines} lines, {echoes} echo lines, "
          f"status {status}, summary {err.strip()!r}: {'complete' if ok else 'WRONG'} in {elapsed:.1f} s")
    return ok


def main():
    global WORK
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100, help="size of each corpus (default 100)")
    parser.add_argument("--pairs", type=int, default=21, help="timed pairs of each row (default 21)")
    parser.add_argument("--old", default=OLD, help=f"the older commit to compare with (default {OLD}, {OLD_NAME})")
    parser.add_argument("--vs-build", metavar="DIR", help="compare with DIR/linerec, a variant build, instead of the older commit")
    parser.add_argument("--only", help="comma-separated parts to run (default all): " + ",".join(PARTS))
    parser.add_argument("--no-huge-memory", action="store_true", help="skip the 1 GB corpora of the memory part")
    parser.add_argument("--huge", action="store_true", help="also convert more than 4 GiB through a named pipe")
    parser.add_argument("--json", metavar="FILE", help="also save the raw figures to FILE")
    parser.add_argument("--work", default=WORK, help="scratch folder, on a tmpfs")
    args = parser.parse_args()
    parts = args.only.split(",") if args.only else list(PARTS)
    if any(part not in PARTS for part in parts):
        parser.error("--only takes some of: " + ",".join(PARTS))

    build_dir = os.path.abspath(args.vs_build) if args.vs_build else None
    cmake_build(ROOT, BUILD, "-DLINEREC_BENCHMARKS=ON")
    if build_dir:
        other, label = os.path.join(build_dir, "linerec"), os.path.basename(build_dir)
    else:
        other, label = build_old(args.old), OLD_NAME if args.old == OLD else args.old[:9]
    if not other or not os.access(other, os.X_OK):
        print(f"no build to compare with: {args.vs_build or args.old}")
        return 1
    WORK = args.work
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    os.makedirs(DISK, exist_ok=True)
    b = Bench(args.pairs, other, label)
    ok = agree = True
    try:
        for corpus in CORPORA:
            make_corpus(corpus, args.megabytes * 1_000_000, f"{WORK}/{corpus}.txt")
            if corpus != "mixed" and not same_output(corpus, LINEREC, BASELINE)[0]:
                print(f"linerec and the baseline DIFFER on corpus {corpus}")
                return 1
            same, b.sizes[corpus] = same_output(corpus, LINEREC, other)
            if not same:
                agree = False
                print(f"linerec and {label} DIFFER on corpus {corpus}: their ratios compare different work")
        print(f"linerec agrees with the baseline on short and long"
              f"{f', with {label} on all three' if agree else ''}; {len(os.sched_getaffinity(0))} CPUs; "
              f"{args.megabytes} MB corpora; {args.pairs} pairs a row after a warm-up; "
              f"medians of the ratios, wall (CPU)\n\n{b.header()}", flush=True)
        for part in parts:
            print(f"-- {part}: {PARTS[part]}", flush=True)
            if part == "copies":
                copies(b)
            elif part == "dense":
                dense(b)
            elif part == "memory":
                memory(b, not args.no_huge_memory, args.megabytes)
            else:
                places(b, part)
        if args.huge:
            ok = huge_run()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
        shutil.rmtree(DISK, ignore_errors=True)

    print(f"\nlinerec ({LINEREC}) against the write limit and {label} ({other})\n{b.header()}")
    for row in b.rows:
        b.print_row(row)
    for entry in b.memory:
        b.print_peak(entry)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"cpus": len(os.sched_getaffinity(0)), "megabytes": args.megabytes, "pairs": args.pairs,
                       "other": {"label": label, "program": other}, "rows": b.rows, "memory": b.memory,
                       "huge": ok if args.huge else None}, out, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
