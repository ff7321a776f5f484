"""Every benchmark's arguments: a count it cannot use (0, a word, a number
with anything after it, too many arguments) gets the usage and status 2
before anything runs, --help the usage and status 0; no such run may end
with the line that says every property held. And every benchmark built is one
that scripts/run-main.sh --bench runs. Usage: test_bench_arguments.py
BENCHMARK... (the built programs)."""
import os
import re
import subprocess
import sys
import unittest

BENCHES = sys.argv[1:]
del sys.argv[1:]

# (arguments, status): each a call that must stop before any figure.
CASES = [
    (["0"], 2),
    (["-5"], 2),
    (["abc"], 2),
    (["12x"], 2),
    ([""], 2),
    (["99999999999999999999"], 2),
    (["100", "100", "100", "100"], 2),
    (["--help"], 0),
    (["-h"], 0),
]

# bench_acquisition takes Google Benchmark's own flags; bench_pacing's
# third argument is a program.
SKIP = {"bench_acquisition"}

RUN_MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-main.sh")


class BenchArguments(unittest.TestCase):
    def test_a_count_it_cannot_use_gets_the_usage_and_runs_nothing(self):
        self.assertTrue(BENCHES, "no benchmark given")
        for bench in BENCHES:
            name = os.path.basename(bench)
            if name in SKIP:
                continue
            for args, status in CASES:
                if name == "bench_pacing" and len(args) > 3:
                    continue
                with self.subTest(bench=name, args=args):
                    r = subprocess.run([bench] + args, capture_output=True, text=True, timeout=30,
                                       stdin=subprocess.DEVNULL)
                    self.assertEqual(status, r.returncode, r.stdout + r.stderr)
                    self.assertIn("usage", (r.stdout + r.stderr).lower())
                    # nothing but the usage and the reason: no figure, no check
                    for line in (r.stdout + r.stderr).splitlines():
                        self.assertTrue(line.startswith("usage: ") or line.startswith(bench + ": "), line)


    def test_run_main_runs_every_benchmark_built(self):
        with open(RUN_MAIN) as f:
            run = set(re.findall(r"^bench (bench_\w+)", f.read(), re.M))
        built = {os.path.basename(b) for b in BENCHES}
        self.assertEqual(set(), built - run, "benchmarks built that run-main.sh --bench does not run")


if __name__ == "__main__":
    unittest.main(verbosity=2)
