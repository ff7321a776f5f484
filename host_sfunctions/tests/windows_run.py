#!/usr/bin/env python3
"""ferrant.dll and Q7.dll under Wine against ferrant.so and Q7.so: the Simulink
stand-in, built for each host, runs the same scenarios on both builds of an
S-function and must print the same bytes (every double as the hex digits of
its bits), but for the values made with the C library's cos and sin (ferrant's
force components and the states that keep them): those come from glibc on
Linux and from mingw-w64's x87 code in the DLL, and must be within
LIBRARY_ULPS of each other.

  windows_run.py boot PREFIX_FILE STANDIN_EXE
      makes a private Wine prefix in a new temporary directory (outside the
      checkout and $HOME), starts it once (wineboot, bounded), checks that a
      32-bit console program runs in it (the stand-in's usage message), and
      writes the directory's path to PREFIX_FILE. Fails with the reason where
      Wine cannot start.
  windows_run.py remove PREFIX_FILE
      stops the prefix's wineserver and removes the directory and PREFIX_FILE.
  windows_run.py ferrant|Q7 PREFIX_FILE STANDIN LIBRARY STANDIN_EXE DLL
      runs the S-function's scenarios with STANDIN on LIBRARY and under Wine
      with STANDIN_EXE on DLL, and compares them.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import Q7_text  # noqa: E402

FERRANT_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "ferrant_random.txt")
BOOT_LIMIT = 120  # seconds for a prefix's first start
RUN_LIMIT = 60  # seconds for any other Wine or stand-in run
# glibc's cos and sin are within 1 ulp of the true value and the DLL's (the
# x87's fcos and fsin rounded to double) within about half an ulp, as long as
# the angle is not within about 1e-5 of a zero of the function other than 0,
# where the x87's reduction by its own pi begins to show (the scenarios'
# angles keep 3e-4 away or more). Two such cosines are then at most 2 ulp
# apart, and times a magnitude, each product rounded, at most 4 ulp of the
# product (2 seen over 12,800 angles of [-3, 3]).
LIBRARY_ULPS = 4
DIR_PREFIX = "xelo-wine-"


def fail(text):
    print("FAIL: " + text)
    return 1


def wine_env(directory):
    """Headless Wine in the private directory: its prefix, its $HOME and its
    temporary files (the wineserver's socket) all inside it."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINELOADER")}
    env.update(WINEPREFIX=os.path.join(directory, "prefix"), HOME=directory, TMPDIR=directory, WINEARCH="win32",
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")
    return env


def run(argv, env=None, stdin="", limit=RUN_LIMIT):
    """(exit status, standard output, standard error); status None on
    time-out. The output goes through files, not pipes: the wineserver and
    the session's services that a Wine program starts keep the descriptors
    they inherit, and a pipe would not end before they do."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            rc = subprocess.run(argv, input=stdin.encode(), stdout=out, stderr=err, env=env, timeout=limit).returncode
        except subprocess.TimeoutExpired:
            rc = None
        except OSError as e:
            return -1, b"", str(e).encode()
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def start_server(env):
    """A wineserver that stays until stop_server, so that the runs do not
    each start one (and the session's services) anew."""
    run(["wineserver", "-p"], env=env, limit=30)


def stop_server(env):
    run(["wineserver", "-k"], env=env, limit=30)


def read_prefix_file(path):
    try:
        with open(path) as f:
            directory = f.read().strip()
    except OSError:
        return None
    # Only a directory this script made is ever removed.
    if os.path.dirname(directory) != tempfile.gettempdir() or not os.path.basename(directory).startswith(DIR_PREFIX):
        return None
    return directory


def remove(prefix_file):
    directory = read_prefix_file(prefix_file)
    if directory and os.path.isdir(directory):
        stop_server(wine_env(directory))
        shutil.rmtree(directory, ignore_errors=True)
    if os.path.exists(prefix_file):
        os.unlink(prefix_file)
    return 0


def boot(prefix_file, standin_exe):
    remove(prefix_file)  # a prefix an interrupted run left
    if shutil.which("wine") is None or shutil.which("wineboot") is None:
        return fail("wine is not installed (scripts/deps.sh installs wine and wine32 for i386)")
    directory = tempfile.mkdtemp(prefix=DIR_PREFIX)
    with open(prefix_file, "w") as f:
        f.write(directory + "\n")
    env = wine_env(directory)
    start = time.monotonic()
    rc, out, err = run(["wineboot", "-i"], env=env, limit=BOOT_LIMIT)
    if rc is None:
        return fail("wineboot did not finish within %d s: %s" % (BOOT_LIMIT, (out + err).decode(errors="replace")))
    if rc != 0:
        return fail("wineboot failed (%d): %s" % (rc, (out + err).decode(errors="replace")))
    stop_server(env)  # which writes the prefix's registry
    booted = time.monotonic() - start
    if os.path.realpath(os.path.join(env["WINEPREFIX"], "dosdevices", "z:")) != "/":
        return fail("the prefix has no drive Z: for /")
    rc, out, err = run(["wine", standin_exe], env=env)
    if rc != 2 or b"usage: simulink_standin" not in err:
        return fail("wine cannot start the 32-bit stand-in %s (exit %s): %s" %
                    (standin_exe, rc, (out + err).decode(errors="replace")))
    stop_server(env)
    print("wine prefix %s started in %.1f s; a 32-bit console program runs in it" % (directory, booted))
    return 0


def double(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def parse_hits(out):
    """The stand-in's --hex records: one dict per hit, 'output N' and
    'states' mapped to lists of doubles."""
    hits = []
    for line in out.decode(errors="replace").splitlines():
        words = line.split()
        if words[:1] == ["hit"]:
            hits.append({})
        elif hits and words[:1] == ["output"]:
            hits[-1]["output " + words[1]] = [double(v) for v in words[2:]]
        elif hits and words[:1] == ["states"]:
            hits[-1]["states"] = [double(v) for v in words[1:]]
    return hits


def ordinal(word):
    """The place among the doubles of the double whose bits a --hex word
    gives: neighbours are 1 apart, -0 and +0 are one."""
    i = struct.unpack("<q", struct.pack("<Q", int(word, 16)))[0]
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)


def line_difference(a, b, loose):
    """(the largest gap in ulps, None) when two lines of the stand-in's
    output agree, else (the gap so far, how they differ). loose maps a line's
    head ("output 2", "states") to the positions of its values that are
    compared within LIBRARY_ULPS; every other byte, and a NaN anywhere, must
    be the same."""
    if a == b:
        return 0, None
    for head, positions in loose.items():
        if a.startswith(head + b" ") and b.startswith(head + b" "):
            break
    else:
        return 0, "the bytes differ"
    x, y = a.split()[len(head.split()):], b.split()[len(head.split()):]
    if len(x) != len(y):
        return 0, "%d values against %d" % (len(x), len(y))
    worst = 0
    for i, (u, v) in enumerate(zip(x, y)):
        if u == v:
            continue
        if i not in positions or double(u) != double(u) or double(v) != double(v):
            return worst, "value %d differs" % i
        gap = abs(ordinal(u) - ordinal(v))
        worst = max(worst, gap)
        if gap > LIBRARY_ULPS:
            return worst, "value %d: %d ulp apart, more than %d" % (i, gap, LIBRARY_ULPS)
    return worst, None


def row(values):
    return ",".join(repr(float(v)) for v in values)


class Hosts:
    """Runs the stand-in on the Linux library and under Wine on the DLL."""

    def __init__(self, prefix_file, standin, library, standin_exe, dll):
        self.directory = read_prefix_file(prefix_file)
        self.native = [standin]
        self.windows = ["wine", standin_exe]
        self.library = library
        self.dll = "Z:" + os.path.abspath(dll).replace("/", "\\")
        self.env = wine_env(self.directory) if self.directory else None
        self.seconds = 0.0
        self.worst = 0  # the largest gap of a value made with cos or sin, in ulps

    def usable(self):
        if not self.directory or not os.path.isdir(os.path.join(self.directory, "prefix")):
            return "no Wine prefix: the set-up test sfunction_wine_prefix failed or did not run"
        return None

    def both(self, name, args, stdin="", status=0, report=b"", loose=None):
        """The stand-in's output of both builds for one scenario, which must
        end with status (and, when it fails, report alike, with report in
        the text) and agree as line_difference says (loose: the values made
        with cos or sin); an error text, or None and the Linux output."""
        start = time.monotonic()
        runs = [run(self.native + args + [self.library], stdin=stdin),
                run(self.windows + args + [self.dll], env=self.env, stdin=stdin)]
        self.seconds += time.monotonic() - start
        for (rc, out, err), host in zip(runs, ("Linux", "Windows")):
            if rc != status:
                return "%s: the %s stand-in ended with %s, not %d: %s" % (name, host, rc, status,
                                                                          (out + err).decode(errors="replace")), None
        (_, linux, linux_err), (_, windows, windows_err) = runs
        windows_err = windows_err.replace(b"\r\n", b"\n")  # standard error stays in text mode
        if status != 0 and (linux_err != windows_err or report not in linux_err):
            return "%s: the builds report %r and %r, expected %r" % (name, linux_err, windows_err, report), None
        a, b = linux.split(b"\n"), windows.split(b"\n")
        n, why = min(len(a), len(b)), "one ends first"
        for i, (x, y) in enumerate(zip(a, b)):
            gap, problem = line_difference(x, y, loose or {})
            self.worst = max(self.worst, gap)
            if problem:
                n, why = i, problem
                break
        if n < len(a) or n < len(b):
            line = lambda lines: repr(lines[n])[:240] if n < len(lines) else "(end)"
            return "%s: the builds differ at line %d (%s):\n  .so:  %s\n  .dll: %s" % (name, n + 1, why, line(a),
                                                                                      line(b)), None
        return None, linux


def ferrant_table():
    """The hits of ferrant's reference table: dicts of its rows' words."""
    hits = []
    with open(FERRANT_TABLE) as f:
        for line in f:
            words = line.split()
            if words[:1] == ["hit"]:
                hits.append({})
            elif hits and words[:1] in (["u1"], ["u2"], ["y1"], ["y2"]):
                hits[-1][words[0]] = words[1:]
    return hits


# ferrant's force components (output 2) and the states that keep them are made
# with cos and sin; the angles (output 0), the magnitudes (output 1) and the
# states that keep those are not.
FERRANT_LOOSE = {b"output 2": set(range(16)), b"states": set(range(16, 32))}


def ferrant(hosts):
    """The scenarios of ferrant's Linux tests; each is also checked for what
    it names, so that two builds failing alike do not pass."""
    thrusters = range(8)
    edges = [0.05, 0.1, 0.1000001, -0.1000001, -0.1, 5.0, float("nan"), 0.0]
    checks = []

    error, out = hosts.both("climb", ["--hex", "--hits", "12", "--input", "2=" + row([1.0] * 8)],
                            loose=FERRANT_LOOSE)
    if error:
        return fail(error)
    y1 = [h["output 1"] for h in parse_hits(out)]
    checks.append(("climb: 1.0 reached at the 11th hit and kept", len(y1) == 12 and y1[9][0] < 1.0 and
                   all(y1[h][k] == 1.0 for h in (10, 11) for k in thrusters)))

    fall = ["1=%s 2=%s" % (row([0.3 * k for k in thrusters]), row([0.3] * 8)), "", "", "2=" + row([-0.45] * 8)]
    error, out = hosts.both("fall", ["--hex", "--hits", "12", "--hit-inputs"], "\n".join(fall) + "\n",
                            loose=FERRANT_LOOSE)
    if error:
        return fail(error)
    last = parse_hits(out)[-1]
    checks.append(("fall: -0.45 reached, thruster 1's force against its angle",
                   all(v == -0.45 for v in last["output 1"]) and last["output 2"][2] < 0 and last["output 2"][3] < 0))

    error, out = hosts.both("edges and NaN", ["--hex", "--input", "2=" + row(edges)], loose=FERRANT_LOOSE)
    if error:
        return fail(error)
    y = parse_hits(out)[0]
    expected = [0.05, 0.1, 0.1, -0.1, -0.1, 0.1]
    checks.append(("edges: the first hit's magnitudes, NaN passed on",
                   y["output 1"][:6] == expected and y["output 1"][6] != y["output 1"][6] and
                   y["output 2"][12] != y["output 2"][12] and y["output 1"][7] == 0.0))

    # Input 0 changes nothing. The angles are drawn from [-3, 3]; this seed's
    # keep at least 0.01 away from +-pi/2 (see LIBRARY_ULPS).
    rng = random.Random(7)
    quiet, noisy = [], []
    for h in range(30):
        line = "1=%s 2=%s" % (row(rng.uniform(-3, 3) for _ in thrusters), row(rng.uniform(-1, 1) for _ in thrusters))
        quiet.append(line)
        noisy.append(line + " 0=" + row(1e6 * (h + i + 1) for i in range(3)))
    outs = []
    for name, lines in (("input 0 at 0", quiet), ("input 0 varied", noisy)):
        error, out = hosts.both(name, ["--hex", "--hits", "30", "--hit-inputs"], "\n".join(lines) + "\n",
                                loose=FERRANT_LOOSE)
        if error:
            return fail(error)
        outs.append(out)
    checks.append(("input 0: the same outputs and states with and without it", outs[0] == outs[1]))

    # The reference table's hits: angles all round the circle (this table's
    # keep 3e-4 or more from +-pi/2 and 2e-3 from +-pi).
    table = ferrant_table()
    lines = ["1=%s 2=%s" % (",".join(h["u1"]), ",".join(h["u2"])) for h in table]
    error, out = hosts.both("reference table", ["--hex", "--hits", str(len(lines)), "--hit-inputs"],
                            "\n".join(lines) + "\n", loose=FERRANT_LOOSE)
    if error:
        return fail(error)
    got = parse_hits(out)
    checks.append(("reference table: its magnitudes exactly and its components within 1e-12",
                   len(table) == 200 and len(got) == len(table) and
                   all(g["output 1"] == [float(v) for v in h["y1"]] and
                       all(abs(a - float(b)) <= 1e-12 for a, b in zip(g["output 2"], h["y2"]))
                       for g, h in zip(got, table))))

    for what, ok in checks:
        if not ok:
            return fail("%s (both builds alike)" % what)
    print("ferrant: climb, fall, edges and NaN, input 0, the reference table: the DLL under Wine equals the .so "
          "bit for bit, the values made with cos and sin within %d ulp (%d at most here) (%.1f s)" %
          (LIBRARY_ULPS, hosts.worst, hosts.seconds))
    return 0


def q7(hosts):
    error, out = hosts.both("Q7", ["--hex", "--hits", str(Q7_text.HITS)])
    if error:
        return fail(error)
    problem = Q7_text.check(out.decode(errors="replace"), double)
    if problem:
        return fail("Q7 (both builds alike): " + problem)
    print("Q7: %d hits of 16 outputs and the printed table: the DLL under Wine equals the .so byte for byte (%.1f s)" %
          (Q7_text.HITS, hosts.seconds))
    return 0


def faulty(hosts):
    """The MEX layer's exits through the test S-function: mexErrMsgTxt,
    a write past the output, the error status, and a warning and text."""
    cases = [(1, 1, b"faulty: stopped in mdlOutputs"), (2, 1, b"wrote past the end of output port 0"),
             (3, 1, b"faulty: error status set"), (4, 0, b"")]
    for mode, status, report in cases:
        error, out = hosts.both("mode %d" % mode, ["--hex", "--hits", "2", "--param", str(mode)], status=status,
                                report=report)
        if error:
            return fail(error)
        if status == 0 and b"text 26\nWarning: careful\nvalue 42\n" not in out:
            return fail("mode %d (both builds alike): the warning and text are not in %r" % (mode, out))
    print("faulty: mexErrMsgTxt, a write past the output, the error status and a warning: the DLL under Wine "
          "reports as the .so does (%.1f s)" % hosts.seconds)
    return 0


SCENARIOS = {"ferrant": ferrant, "Q7": q7, "faulty": faulty}


def main():
    argv = sys.argv[1:]
    if len(argv) == 3 and argv[0] == "boot":
        return boot(argv[1], argv[2])
    if len(argv) == 2 and argv[0] == "remove":
        return remove(argv[1])
    if len(argv) == 6 and argv[0] in SCENARIOS:
        hosts = Hosts(*argv[1:])
        problem = hosts.usable()
        if problem:
            return fail(problem)
        start_server(hosts.env)
        try:
            return SCENARIOS[argv[0]](hosts)
        finally:
            stop_server(hosts.env)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
