#!/usr/bin/env python3
"""Times linerec against a straightforward stdio converter and the write limit.

    python3 bench/run.py [--megabytes 100] [--rounds 7] [--huge]

Builds everything in build-bench/, writes three seeded corpora to a tmpfs,
checks that linerec and the baseline agree on the first two, then runs
linerec, the baseline, the copy limit and the write limit in turn, records to
the tmpfs and echo lines to /dev/null, and prints the median of each. The
copy limit is the time `cat` takes to read the input once and to write
linerec's own output once: its record file into a new file beside it, its
echo text to /dev/null. The write limit is the time to read the input once
and then to write as many bytes as the records from memory, in 1 MiB blocks,
to the same file system: what linerec would take if its own work cost
nothing. The short and long corpora are then run again with the records on
the disk-backed file system of the build folder, and with the echo lines
into a pipe. Then many runs on small lists, linerec and the baseline in
turn; the converter alone (records and echo lines to /dev/null) with 0
(one thread, as small inputs are converted), 1, 2, 3, 4, 6 and 8 converting
threads, so that a reader sees where the gain stops; the dense shapes (bare
line feeds, CR LF only, one-letter lines, lone CRs, and short entries with
every third 64 KiB all line feeds), a record for every byte or two, linerec
on several threads against one thread, records to the tmpfs, and linerec's
peak resident memory on them at 100 MB and 1 GB (records to /dev/null);
linerec's peak resident memory on 1 MB, 100 MB and 1 GB; and with --huge a
conversion of more than 4 GiB streamed through a named pipe.

The paired rows run two commands in turn and give the median of their
ratios, pair by pair: linerec against one thread (bench/threads 0), against
an older build (--old, built from git in a scratch worktree) and against the
write limit, on each corpus, with the records on the disk, the echo into a
pipe, and on two CPUs and one; many copies side by side; and the ARM build
under qemu, linerec against one thread.
"""
import argparse
import glob
import os
import re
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
THREADS = os.path.join(BUILD, "bench", "threads")
THREAD_COUNTS = [0, 1, 2, 3, 4, 6, 8, 12]
CORPORA = ["short", "long", "mixed"]
# Dense shapes and their sizes in MiB: patchy is mostly short entries.
DENSE = [("lf", 16), ("crlf", 16), ("letters", 16), ("cr", 16), ("patchy", 128)]


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DLINEREC_BENCHMARKS=ON", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j"], check=True, stdout=subprocess.DEVNULL)


def make_corpus(kind, size, path):
    with open(path, "wb") as out:
        done = subprocess.run([MAKE_CORPUS, kind, str(size), "1"], stdout=out, stderr=subprocess.PIPE, check=True)
    return int(done.stderr)


def peak_memory_kib(args):
    """Runs args under /usr/bin/time; gives its exit status and peak resident memory."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return done.returncode, int(done.stderr.decode().split()[-1])


def timed(commands):
    """Wall time of running the commands one after the other; a command is
    its arguments and where its standard output goes, or a shell line."""
    start = time.perf_counter()
    for args, stdout in commands:
        if isinstance(args, str):
            subprocess.run(args, shell=True, stderr=subprocess.DEVNULL)
            continue
        with open(stdout, "wb") as out:
            subprocess.run(args, stdout=out, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def medians(runs, rounds):
    """The runs in turn, a warm-up round first; the median of each."""
    times = {name: [] for name in runs}
    for round in range(rounds + 1):
        for name, commands in runs.items():
            elapsed = timed(commands)
            if round > 0:
                times[name].append(elapsed)
    return {name: statistics.median(t) for name, t in times.items()}


def run_once(args, stdout):
    """Wall and CPU seconds of one whole run (its children's CPU too), its
    standard output to stdout, its standard error thrown away."""
    null = os.open(os.devnull, os.O_RDWR)
    out = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.perf_counter()
    pid = os.posix_spawnp(args[0], args, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    _, _, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(null)
    os.close(out)
    return wall, usage.ru_utime + usage.ru_stime


def paired(a, b, rounds):
    """A and B in turn, a warm-up pair first: the medians of the ratios A/B
    of wall and of CPU time, pair by pair, so that a drift of the machine's
    pace between pairs cancels. A command is (arguments, stdout); a shell
    line is run by sh."""
    def one(command):
        args, stdout = command
        return run_once(["sh", "-c", args] if isinstance(args, str) else args, stdout)
    walls, cpus = [], []
    for round in range(rounds + 1):
        wa, ca = one(a)
        wb, cb = one(b)
        if round > 0:
            walls.append(wa / wb)
            cpus.append(ca / max(cb, 1e-9))
    return statistics.median(walls), statistics.median(cpus)


def write_limit_line(text, size, target):
    """The write limit as one shell line: the input read once, then the
    records' size written from memory."""
    return (f"cat '{text}' > /dev/null; dd if=/dev/zero of='{target}' bs=1M count={size} "
            f"iflag=count_bytes status=none")


def build_old(commit):
    """linerec as it was at commit, built the same way in a scratch
    worktree; None where git or the commit is not there."""
    tree, build_dir = os.path.join(BUILD, f"old-{commit}"), os.path.join(BUILD, f"old-{commit}-build")
    if not os.path.isdir(tree):
        if subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, commit],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return None
    subprocess.run(["cmake", "-S", tree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "linerec")


def paired_rows(work, rounds, old, old_name):
    """linerec against one thread, against an older build and against the
    write limit, paired run by run: records to the tmpfs, on the disk, and
    with the echo lines into a pipe; on the CPUs given by taskset; the CPU
    time beside the wall time."""
    disk = os.path.join(BUILD, "disk-records")
    os.makedirs(disk, exist_ok=True)
    print(f"\npaired, {rounds} pairs after a warm-up: medians of the ratios, wall (CPU)")
    print(f"{'corpus':8} {'where':22} {'/ one thread':>15} {'/ ' + old_name:>15} {'/ write limit':>15} "
          f"{old_name + ' / write':>15}")
    try:
        for corpus in CORPORA:
            text = f"{work}/{corpus}.txt"
            subprocess.run([LINEREC, text, f"{work}/size.rec"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            size = os.path.getsize(f"{work}/size.rec")
            os.remove(f"{work}/size.rec")
            # Where the records go, a shell line's prefix and its echo's end.
            places = [("records to the tmpfs", work, "", "> /dev/null")]
            if corpus != "mixed":
                places += [("records on the disk", disk, "", "> /dev/null"),
                           ("echo into a pipe", work, "", "| cat > /dev/null"),
                           ("on CPUs 2 and 3", work, "taskset -c 2,3", "> /dev/null"),
                           ("on CPU 2", work, "taskset -c 2", "> /dev/null")]
            for where, folder, prefix, echo in places:
                def run(program, out):
                    return (f"{prefix} {program} '{text}' '{folder}/{out}' 2>/dev/null {echo}", os.devnull)
                ours = run(f"'{LINEREC}'", "a.rec")
                figures = [paired(ours, run(f"'{THREADS}' 0", "b.rec"), rounds),
                           paired(ours, run(f"'{old}'", "b.rec"), rounds) if old else None]
                if not prefix:
                    limit = (write_limit_line(text, size, f"{folder}/b.rec"), os.devnull)
                    figures.append(paired(ours, limit, rounds))
                    figures.append(paired(run(f"'{old}'", "a.rec"), limit, rounds) if old else None)
                cells = [f"{f[0]:6.3f} ({f[1]:5.2f})" if f else "-" for f in figures]
                print(f"{corpus:8} {where:22} " + " ".join(f"{c:>15}" for c in cells))
                for name in ("a.rec", "b.rec"):
                    if os.path.exists(f"{folder}/{name}"):
                        os.remove(f"{folder}/{name}")
    finally:
        shutil.rmtree(disk, ignore_errors=True)


def side_by_side(work, rounds, old, old_name):
    """Three times as many copies of the long corpus as CPUs, as many at a
    time as CPUs: the whole batch's wall and CPU time, against the older build."""
    if not old:
        return
    cpus = os.cpu_count()
    for i in range(3 * cpus):
        os.link(f"{work}/long.txt", f"{work}/side{i}.txt")
    def batch(program):
        return (f"seq 0 {3 * cpus - 1} | xargs -P {cpus} -I{{}} '{program}' '{work}/side{{}}.txt' "
                f"'{work}/side{{}}.rec' > /dev/null 2>&1", os.devnull)
    wall, cpu = paired(batch(LINEREC), batch(old), rounds)
    print(f"\n{3 * cpus} copies of the long corpus, {cpus} at a time, against {old_name}: "
          f"wall {wall:.3f}, CPU {cpu:.3f}")
    for path in glob.glob(f"{work}/side*"):
        os.remove(path)


def under_qemu(work, rounds):
    """The 64-bit ARM build under qemu-user, whose converter is far slower
    than this machine's system calls: linerec against one thread, long
    corpus, records to the tmpfs."""
    if not shutil.which("qemu-aarch64") or not shutil.which("aarch64-linux-gnu-g++"):
        print("\nqemu-aarch64 or the ARM cross compiler missing: no row under qemu")
        return
    arm = os.path.join(BUILD, "aarch64")
    subprocess.run(["cmake", "-S", ROOT, "-B", arm, f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/aarch64-linux.cmake",
                    "-DLINEREC_BENCHMARKS=ON", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", arm, "-j"], check=True, stdout=subprocess.DEVNULL)
    qemu = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
    text = f"{work}/long.txt"
    wall, cpu = paired((qemu + [f"{arm}/linerec", text, f"{work}/a.rec"], os.devnull),
                       (qemu + [f"{arm}/bench/threads", "0", text, f"{work}/b.rec"], os.devnull), rounds)
    print(f"\nthe ARM build under qemu, long corpus, records to the tmpfs: linerec / one thread "
          f"{wall:.3f} (CPU {cpu:.2f})")
    for path in (f"{work}/a.rec", f"{work}/b.rec"):
        os.remove(path)


def write_limit(text, rec, target):
    """Reads the input once, then writes the record file's size from memory."""
    size = os.path.getsize(rec)
    return [(["cat", text], os.devnull),
            (["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={size}", "iflag=count_bytes", "status=none"],
             os.devnull)]


def small_lists(work, runs):
    """Many runs on small lists, linerec and the baseline alternating."""
    lists = {"example list (9 lines)": os.path.join(ROOT, "examples", "list.txt")}
    thousand = f"{work}/thousand.txt"
    with open(thousand, "w") as out:
        for i in range(1000):
            out.write(f"entry number {i}\n")
    lists["1,000 lines"] = thousand
    print(f"\nsmall lists, {runs} runs each in turn; median per run")
    print(f"{'list':24} {'linerec ms':>11} {'baseline ms':>12} {'linerec/baseline':>17} {'cpu ratio':>10}")
    for label, path in lists.items():
        costs = {"linerec": [], "baseline": []}
        for _ in range(runs):
            for name, program in (("linerec", LINEREC), ("baseline", BASELINE)):
                costs[name].append(run_once([program, path, f"{work}/small.{name}.rec"], os.devnull))
        wall = {name: statistics.median(c[0] for c in v) for name, v in costs.items()}
        cpu = {name: statistics.median(c[1] for c in v) for name, v in costs.items()}
        print(f"{label:24} {wall['linerec'] * 1e3:11.3f} {wall['baseline'] * 1e3:12.3f} "
              f"{wall['linerec'] / wall['baseline']:17.3f} {cpu['linerec'] / max(cpu['baseline'], 1e-9):10.3f}")


def thread_counts(work, rounds):
    """The converter alone, records and echo lines to /dev/null, per number of converting threads."""
    print(f"\nthe converter alone, records and echo lines to /dev/null, by converting threads "
          f"(0: one thread, as small inputs are); seconds, and the speed-up over 0")
    print(f"{'corpus':8} {'linerec s':>10} " + " ".join(f"{n:>6}" for n in THREAD_COUNTS) + "   speed-up: "
          + " ".join(f"{n:>5}" for n in THREAD_COUNTS[1:]))
    for corpus in CORPORA[:2]:
        text = f"{work}/{corpus}.txt"
        runs = {"linerec": [([LINEREC, text, os.devnull], os.devnull)]}
        runs.update({n: [([THREADS, str(n), text, os.devnull], os.devnull)] for n in THREAD_COUNTS})
        m = medians(runs, rounds)
        print(f"{corpus:8} {m['linerec']:10.3f} " + " ".join(f"{m[n]:6.3f}" for n in THREAD_COUNTS) + "            "
              + " ".join(f"{m[0] / m[n]:5.2f}" for n in THREAD_COUNTS[1:]))


def dense_shapes(work, rounds, memory):
    """Dense inputs: linerec against one thread (bench/threads 0), records to
    the tmpfs and echo lines to /dev/null; then peak memory at 100 MB and 1 GB."""
    print(f"\ndense shapes, records to the tmpfs, echo lines to /dev/null: linerec "
          f"and one thread (0), seconds; their ratio; peak resident memory of linerec")
    print(f"{'shape':8} {'MiB':>5} {'linerec s':>10} {'0 s':>7} {'ratio':>6} {'peak KiB':>9}")
    for kind, mib in DENSE:
        text = f"{work}/{kind}.txt"
        make_corpus(kind, mib << 20, text)
        m = medians({
            "linerec": [([LINEREC, text, f"{work}/out.rec"], os.devnull)],
            0: [([THREADS, "0", text, f"{work}/out.rec"], os.devnull)],
        }, rounds)
        _, kib = peak_memory_kib([LINEREC, text, f"{work}/out.rec"])
        print(f"{kind:8} {mib:5} {m['linerec']:10.3f} {m[0]:7.3f} {m['linerec'] / m[0]:6.2f} {kib:9}")
        os.remove(text)
        os.remove(f"{work}/out.rec")
    if not memory:
        return
    for kind, _ in DENSE:
        for label, size in (("100 MB", 100_000_000), ("1 GB", 1_000_000_000)):
            text = f"{work}/memory.txt"
            make_corpus(kind, size, text)
            status, kib = peak_memory_kib([LINEREC, text, os.devnull])
            print(f"peak resident memory, {kind}, {label} input: {kib} KiB (status {status})")
            os.remove(text)


def same_output(work, corpus):
    outputs = {}
    for name, program in (("linerec", LINEREC), ("baseline", BASELINE)):
        rec, echo = f"{work}/{corpus}.{name}.rec", f"{work}/{corpus}.{name}.echo"
        with open(echo, "wb") as out:
            subprocess.run([program, f"{work}/{corpus}.txt", rec], stdout=out, stderr=subprocess.DEVNULL, check=True)
        outputs[name] = (rec, echo)
    same = all(subprocess.run(["cmp", "-s", a, b]).returncode == 0
               for a, b in zip(outputs["linerec"], outputs["baseline"]))
    os.remove(outputs["baseline"][0])
    os.remove(outputs["baseline"][1])
    return same


def huge_run(work):
    """More than 4 GiB through a named pipe: every record counted, and the summary agrees."""
    size = 4_600_000_000
    fifo = f"{work}/huge.fifo"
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100, help="size of each corpus (default 100)")
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds after the warm-up (default 7)")
    parser.add_argument("--small-runs", type=int, default=2000, help="runs of each program on each small list")
    parser.add_argument("--huge", action="store_true", help="also convert more than 4 GiB through a named pipe")
    parser.add_argument("--no-dense-memory", action="store_true",
                        help="skip the dense shapes' peak memory at 100 MB and 1 GB (minutes)")
    parser.add_argument("--work", default="/dev/shm/linerec-bench", help="scratch folder, best on a tmpfs")
    parser.add_argument("--pairs", type=int, default=21, help="pairs of the paired rows (default 21)")
    parser.add_argument("--old", default="f265441", help="the older build the paired rows compare with "
                        "(default f265441, version 1.1)")
    args = parser.parse_args()

    build()
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ok = True
    try:
        size = args.megabytes * 1_000_000
        for corpus in CORPORA:
            make_corpus(corpus, size, f"{work}/{corpus}.txt")
        for corpus in CORPORA[:2]:
            if not same_output(work, corpus):
                print(f"linerec and the baseline DIFFER on corpus {corpus}")
                return 1
        print(f"linerec and the baseline agree on the records and echo lines of: {', '.join(CORPORA[:2])}")
        print(f"{os.cpu_count()} cores; {args.rounds} rounds after a warm-up; medians\n")
        print(f"{'corpus':8} {'linerec s':>10} {'MB/s':>7} {'baseline s':>11} {'copy s':>7} {'write s':>8} "
              f"{'linerec/write':>14} {'baseline/linerec':>17}")
        for corpus in CORPORA:
            text = f"{work}/{corpus}.txt"
            rec, echo = f"{work}/{corpus}.rec", f"{work}/{corpus}.echo"
            with open(echo, "wb") as out:
                subprocess.run([LINEREC, text, rec], stdout=out, stderr=subprocess.DEVNULL)
            m = medians({
                "linerec": [([LINEREC, text, f"{work}/out.rec"], os.devnull)],
                "baseline": [([BASELINE, text, f"{work}/out.rec"], os.devnull)],
                "copy": [(["cat", text], os.devnull), (["cat", rec], f"{work}/copy.rec"), (["cat", echo], os.devnull)],
                "write": write_limit(text, rec, f"{work}/copy.rec"),
            }, args.rounds)
            print(f"{corpus:8} {m['linerec']:10.3f} {size / 1e6 / m['linerec']:7.0f} {m['baseline']:11.3f} "
                  f"{m['copy']:7.3f} {m['write']:8.3f} {m['linerec'] / m['write']:14.2f} "
                  f"{m['baseline'] / m['linerec']:17.2f}")
            for path in (echo, f"{work}/out.rec", f"{work}/copy.rec"):
                os.remove(path)

        disk = os.path.join(BUILD, "disk-records")
        os.makedirs(disk, exist_ok=True)
        print(f"\nrecords on the disk-backed file system of {BUILD}, and echo lines into a pipe")
        print(f"{'corpus':8} {'where':22} {'linerec s':>10} {'write s':>8} {'linerec/write':>14}")
        try:
            for corpus in CORPORA[:2]:
                text, rec = f"{work}/{corpus}.txt", f"{work}/{corpus}.rec"
                for where, target, linerec in (
                        ("records on disk", f"{disk}/out.rec",
                         [([LINEREC, text, f"{disk}/out.rec"], os.devnull)]),
                        ("echo into a pipe", f"{work}/out.rec",
                         [(f"'{LINEREC}' '{text}' '{work}/out.rec' 2>/dev/null | cat > /dev/null", None)])):
                    m = medians({"linerec": linerec, "write": write_limit(text, rec, target)}, args.rounds)
                    print(f"{corpus:8} {where:22} {m['linerec']:10.3f} {m['write']:8.3f} "
                          f"{m['linerec'] / m['write']:14.2f}")
                    os.remove(target)
        finally:
            shutil.rmtree(disk, ignore_errors=True)
        for corpus in CORPORA:
            os.remove(f"{work}/{corpus}.rec")

        old = build_old(args.old)
        old_name = args.old[:7]
        paired_rows(work, args.pairs, old, old_name)
        side_by_side(work, max(args.pairs // 3, 3), old, old_name)
        under_qemu(work, max(args.pairs // 2, 5))

        thread_counts(work, args.rounds)

        dense_shapes(work, args.rounds, not args.no_dense_memory)

        small_lists(work, args.small_runs)

        print()
        for kind in CORPORA[:2]:
            for label, size in (("1 MB", 1_000_000), ("100 MB", 100_000_000), ("1 GB", 1_000_000_000)):
                text = f"{work}/memory.txt"
                make_corpus(kind, size, text)
                status, kib = peak_memory_kib([LINEREC, text, f"{work}/memory.rec"])
                print(f"peak resident memory, {kind} corpus, {label} input: {kib} KiB (status {status})")
                os.remove(text)
                os.remove(f"{work}/memory.rec")
        if args.huge:
            ok = huge_run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
