"""The plug-in scanner (sondrel.scan) beside Ardour's VST 2 scanner over the
same files, in one run, taking turns.

    PYTHONPATH=build/<name>/python python3 bench/host/bench_scan.py [--jobs 15] [--rounds 5]

Our side: sondrel.scan over /usr/lib/vst and /usr/lib/lxvst with --jobs
plug-ins at once. Ardour's side: `ardour-vst-scanner -f` (Debian's ardour
package, installed for this benchmark only), one file per invocation as Ardour
runs it, --jobs invocations at once (xargs -P), over the very files our scan
reported, each invocation ended after 10 s (our scanner's limit for a
plug-in's calls), with its cache in a folder of its own removed afterwards.
Prints the wall time of each round both ways, the best and the median, and
their ratio (ours / Ardour's; target 1.0 or less), with the load average.
Without Ardour's scanner only our side is timed, and it says so.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import sondrel

FOLDERS = ["/usr/lib/vst", "/usr/lib/lxvst"]
TIMEOUT = 10  # seconds, sondrel.scan's default limit for a plug-in's calls


def ardour_scanner():
    """Debian's Ardour VST 2 scanner program (its libraries lie beside it), or None."""
    for program in sorted(glob.glob("/usr/lib/ardour*/ardour-vst-scanner"), reverse=True):
        if os.access(program, os.X_OK):
            return program
    return None


def time_ours(jobs):
    start = time.perf_counter()
    findings = sondrel.scan(FOLDERS, jobs=jobs)
    return time.perf_counter() - start, findings


def time_ardour(program, files, jobs, cache):
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(program), HOME=cache,
               XDG_CACHE_HOME=os.path.join(cache, "cache"))
    listing = "".join(f + "\0" for f in files).encode()
    start = time.perf_counter()
    # Each invocation is limited as our scanner limits a plug-in's calls: one
    # that hangs (seen here once) would otherwise hold the run for ever.
    subprocess.run(["xargs", "-0", "-P", str(jobs), "-n", "1", "timeout", "-k", "1", str(TIMEOUT), program, "-f", "-q"],
                   input=listing, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def summary(times):
    return f"best {min(times):.2f} s, median {statistics.median(times):.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="files scanned at once, both ways")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    program = ardour_scanner()
    print(f"{args.jobs} at once, {args.rounds} rounds taking turns; load average {os.getloadavg()[0]:.1f}")
    if program is None:
        print("Ardour's scanner (ardour-vst-scanner, Debian package ardour) is not installed: "
              "only our scanner is timed")
    cache = tempfile.mkdtemp(prefix="bench-scan-ardour-")
    ours, theirs = [], []
    try:
        for _ in range(args.rounds):
            took, findings = time_ours(args.jobs)
            ours.append(took)
            if program:
                theirs.append(time_ardour(program, [f["path"] for f in findings], args.jobs, cache))
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    print(f"sondrel.scan: {len(findings)} files; {summary(ours)}; rounds "
          + " ".join(f"{t:.2f}" for t in ours))
    if program:
        print(f"{program}: the same files; {summary(theirs)}; rounds " + " ".join(f"{t:.2f}" for t in theirs))
        ratio = statistics.median(o / t for o, t in zip(ours, theirs))
        print(f"ratio ours / Ardour's (median of the rounds): {ratio:.2f}, target <= 1.0: "
              f"{'met' if ratio <= 1.0 else 'not met'}; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
