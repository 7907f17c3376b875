#!/usr/bin/env python3
"""Times linerec against a straightforward stdio converter and the copy limit.

    python3 bench/run.py [--megabytes 100] [--rounds 5] [--huge]

Builds everything in build-bench/, writes three seeded corpora to a tmpfs,
checks that linerec and the baseline agree on the first two, then runs
linerec, the baseline and the copy limit in turn, records to the tmpfs and
echo lines to /dev/null, and prints the median of each. The copy limit is the
time `cat` takes to read the input once and to write linerec's own output
once: its record file into a new file beside it, its echo text to /dev/null.
Then linerec's peak resident memory on 1 MB and 1 GB, and with --huge a
conversion of more than 4 GiB streamed through a named pipe.
"""
import argparse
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
CORPORA = ["short", "long", "mixed"]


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
    """Wall time of running the commands one after the other."""
    start = time.perf_counter()
    for args, stdout in commands:
        with open(stdout, "wb") as out:
            subprocess.run(args, stdout=out, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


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
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds after the warm-up (default 5)")
    parser.add_argument("--huge", action="store_true", help="also convert more than 4 GiB through a named pipe")
    parser.add_argument("--work", default="/dev/shm/linerec-bench", help="scratch folder, best on a tmpfs")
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
        print(f"{'corpus':8} {'linerec s':>10} {'MB/s':>7} {'baseline s':>11} {'limit s':>8} "
              f"{'linerec/limit':>14} {'baseline/linerec':>17}")
        for corpus in CORPORA:
            text = f"{work}/{corpus}.txt"
            rec, echo = f"{work}/{corpus}.rec", f"{work}/{corpus}.echo"
            with open(echo, "wb") as out:
                subprocess.run([LINEREC, text, rec], stdout=out, stderr=subprocess.DEVNULL)
            runs = {
                "linerec": [([LINEREC, text, f"{work}/out.rec"], os.devnull)],
                "baseline": [([BASELINE, text, f"{work}/out.rec"], os.devnull)],
                "limit": [(["cat", text], os.devnull), (["cat", rec], f"{work}/copy.rec"), (["cat", echo], os.devnull)],
            }
            times = {name: [] for name in runs}
            for round in range(args.rounds + 1):
                for name, commands in runs.items():
                    elapsed = timed(commands)
                    if round > 0:
                        times[name].append(elapsed)
            m = {name: statistics.median(t) for name, t in times.items()}
            print(f"{corpus:8} {m['linerec']:10.3f} {size / 1e6 / m['linerec']:7.0f} {m['baseline']:11.3f} "
                  f"{m['limit']:8.3f} {m['linerec'] / m['limit']:14.2f} {m['baseline'] / m['linerec']:17.2f}")
            for path in (rec, echo, f"{work}/out.rec", f"{work}/copy.rec"):
                os.remove(path)

        print()
        for label, size in (("1 MB", 1_000_000), ("1 GB", 1_000_000_000)):
            text = f"{work}/memory.txt"
            make_corpus("short", size, text)
            status, kib = peak_memory_kib([LINEREC, text, "/dev/null"])
            print(f"peak resident memory, {label} input: {kib} KiB (status {status})")
            os.remove(text)
        if args.huge:
            ok = huge_run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
