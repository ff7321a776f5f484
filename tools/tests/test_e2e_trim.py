"""End to end: the trim of the trim test model's program (the cubic
dx = u - x^3, y = x, continuous states) loaded for analysis with
MORVEX_LOAD=1 and MORVEX_OUT_PATH, started by the loader and controller
stand-ins. Paused, the host stand-in's trim command (code 11) gets its
feedback, then notification 11 with 0; the trim report, "TrimReport.txt"
and the trim snapshot are in the output directory and the snapshot
restores. While running a trim is refused with its warning and no
result; a malformed trim file gives notification 11 with 13; a valid
time-vector file (code 12) gets feedback 12 with 0. The console's trim and
timevector commands are driven over the same link: a missing trim file is
the failure the target's result gives, a trim while running is refused at
once. A failing analysis
load (malformed io file, wrong state count, no io file) ends the program
by itself before its step loop and its final barrier, with the load's
message and the error-status line.

On the rig models' programs (none has a continuous state) the load ends
the same way with "Model has no continuous states...".

    python3 test_e2e_trim.py PROGRAM WATCHDOG [RIG_PROGRAM:MODEL:INPUTS:OUTPUTS ...] [TEST ...]
"""
import glob
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import host_standin  # noqa: E402

PROGRAM = WATCHDOG = None
RIGS = []  # (program, model name, console receive width, console send width)
SNAPSHOT_CLIENT = 3

IO = "[Size]\nInputs=3\nOutputs=3\n\n[Inputs]\n0=u0\n1=u1\n2=u2\n\n[Outputs]\n0=y0\n1=y1\n2=y2\n"
STATES = "[Size]\nNumContStates=1\nNumDiscStates=0\n\n[ContStates]\n0=x0\n"
TRIM = """[General]
Version=3
Modal=0
Flight_Trimming|2|5|7
TrimInputPerturbation=0.001
TrimMaxIteration=50
TrimRelaxationFactor=1
TrimStatePerturbation=0.001
TrimTolerance=1e-6

[Size]
Inputs=3
Outputs=3
States=1
Parameters=0
Others

[Inputs]
0|u0|false|1|0.001
1|u1|true|0|0.001
2|u2|true|0|0.001

[Outputs]
0|y0|true|2
1|y1|false|0
2|y2|false|0

[States]
0|x0|false|1|true|0.001
"""
TIME_VECTOR = "Version\t2\nNbInputs\t3\nNbTimes\t2\nStopTime\t5.5\nDiscreteInputs\t0|2\nTime\tu0\tu1\tu2\n0\t1\t2\t3\n1.5\t4\t5\t6\n"


def texts_since(link, since):
    return [m.decoded().get("text") or "" for m in link.frames()[since:] if m.client == 0]


class Trim(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xelo_trim_e2e_")
        self.work = os.path.join(self.tmp, "work")
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.work)
        os.makedirs(self.out)
        for name, text in (("xelotrimtest.io", IO), ("xelotrimtest.states", STATES), ("cubic.trim", TRIM),
                           ("bad.trim", "[General]\nVersion=2\n"), ("inputs.tv", TIME_VECTOR)):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def trim(self, link, name):
        since = link.mark()
        rv = link.send_command(host_standin.SYS_TRIM, name=name)
        self.assertIsNotNone(link.wait_feedback(host_standin.SYS_TRIM, rv, 10, since), "no trim feedback")
        return link.wait_notification(host_standin.SYS_TRIM, 60, since), since

    def test_trim_snapshot_refusal_and_time_vector(self):
        env = {"MORVEX_LOAD": "1", "MORVEX_OUT_PATH": self.out}
        errors = []
        with e2e_support.Target(PROGRAM, WATCHDOG, env=env, model="xelotrimtest", workdir=self.work) as t:
            link = t.link
            note, since = self.trim(link, "cubic.trim")
            self.assertIsNotNone(note, "no trim result")
            self.assertEqual(note.header.small1, 0, texts_since(link, since))
            names = os.listdir(self.out)
            self.assertTrue(glob.glob(os.path.join(self.out, "cubic_*.out")), names)
            self.assertIn("TrimReport.txt", names)
            snaps = glob.glob(os.path.join(self.out, "cubic_*_0.snap"))
            self.assertEqual(len(snaps), 1, names)
            with open(glob.glob(os.path.join(self.out, "cubic_*.out"))[0]) as f:
                self.assertIn("SUCCESS", f.read())
            since = link.mark()
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(49, snaps[0]))
            fb = link.wait_for(lambda m: m.client == SNAPSHOT_CLIENT and m.code == 49, 20, since)
            self.assertIsNotNone(fb, "no restore feedback")
            self.assertIn(b"Snapshot successfully restored.", fb.data)

            # a malformed trim file and a missing one: 13, the notification
            # carrying the error the target printed (and logged)
            for name, message in (("bad.trim", 'Trim file "bad.trim" version (2) not supported. Current file '
                                               'version is 3. '),
                                  ("missing.trim", "CallTrim: Cannot open trim data file... exiting Trim routine")):
                note, since = self.trim(link, name)
                self.assertIsNotNone(note, "no result for " + name)
                self.assertEqual(note.header.small1, 13)
                self.assertEqual(note.decoded().get("text"), message)
                printed = [x for x in texts_since(link, since)
                           if x.startswith("ERROR:") and x.rstrip("\n").endswith(message)]
                self.assertEqual(len(printed), 1, texts_since(link, since))
                errors.append(message)

            # a time-vector file through the console: feedback 12 with 0
            out = io.StringIO()
            console = host_standin.Console(link, out=out)
            self.assertTrue(console.execute("timevector inputs.tv"), out.getvalue())
            self.assertTrue(console.execute("trim cubic.trim"), out.getvalue())
            # a missing trim file: the result the target gave, a failure
            self.assertFalse(console.execute("trim missing.trim"), out.getvalue())
            self.assertIn("host: error: trim failed with result 13", out.getvalue())

            # running: refused with its warning, no result
            link.run(0.1)
            time.sleep(0.5)
            since = link.mark()
            rv = link.send_command(host_standin.SYS_TRIM, name="cubic.trim")
            self.assertIsNotNone(link.wait_feedback(host_standin.SYS_TRIM, rv, 10, since))
            self.assertIsNone(link.wait_notification(host_standin.SYS_TRIM, 2, since))
            self.assertTrue(any("TRIM command ignored. Model is not paused." in x for x in texts_since(link, since)))
            # the console ends at the refusal, with the target's words
            self.assertFalse(console.execute("trim cubic.trim"))
            self.assertIn("host: error: 'trim' refused: TRIM command ignored. Model is not paused.", out.getvalue())
            t.stop()
        log = ""
        for name in glob.glob(os.path.join(self.work, "*.log")):
            with open(name, errors="replace") as f:
                log += f.read()
        for message in errors:
            self.assertIn(message, log)

    def test_output_path_as_the_start_directory(self):
        """MORVEX_OUT_PATH naming the start directory itself, by several spellings: the trim and
        the time-vector requests find their files there and leave them as they were, byte for
        byte; the trim is done (notification 11 with 0) and the time vector read (feedback 12
        with 0)."""
        link_name = os.path.join(self.tmp, "work-link")
        os.symlink(self.work, link_name)
        originals = {}
        for name in ("cubic.trim", "inputs.tv"):
            with open(os.path.join(self.work, name), "rb") as f:
                originals[name] = f.read()
        for spelling in (".", self.work + "/", link_name):
            with self.subTest(out_path=spelling):
                for name, data in originals.items():
                    with open(os.path.join(self.work, name), "wb") as f:
                        f.write(data)
                env = {"MORVEX_LOAD": "1", "MORVEX_OUT_PATH": spelling}
                with e2e_support.Target(PROGRAM, WATCHDOG, env=env, model="xelotrimtest", workdir=self.work) as t:
                    link = t.link
                    out = io.StringIO()
                    vector_read = host_standin.Console(link, out=out).execute("timevector inputs.tv")
                    note, since = self.trim(link, "cubic.trim")
                    trim_texts = texts_since(link, since)
                changed = []
                for name, data in originals.items():
                    with open(os.path.join(self.work, name), "rb") as f:
                        if f.read() != data:
                            changed.append(name)
                self.assertEqual(changed, [])
                self.assertTrue(vector_read, out.getvalue())
                self.assertIsNotNone(note, "no trim result")
                self.assertEqual(note.header.small1, 0, trim_texts)
                self.assertTrue(any("Trim Done." in x for x in trim_texts), trim_texts)
                self.assertTrue(glob.glob(os.path.join(self.work, "cubic_*_0.snap")))

    def failed_load(self, io, states, message, program=None, model="xelotrimtest", env=None):
        """The program started by the loader and controller stand-ins, the host stand-in
        attached, with a failing analysis load: it ends by itself, before the step loop, with
        exit status 1; the load's message and the error-status line are in its log; the
        controller never got the program's status for the final barrier (message 25)."""
        for name in os.listdir(self.work):  # the logs of a case before
            if name.endswith(".log") or name.endswith(".txt"):
                os.remove(os.path.join(self.work, name))
        for name, text in ((model + ".io", io), (model + ".states", states)):
            path = os.path.join(self.work, name)
            if text is None:
                if os.path.exists(path):
                    os.remove(path)
            else:
                with open(path, "w") as f:
                    f.write(text)
        env = dict(env or {}, MORVEX_LOAD="1", MORVEX_OUT_PATH=self.out)
        with e2e_support.Target(program or PROGRAM, WATCHDOG, env=env, model=model, workdir=self.work,
                                wait_loop=False, timeout=40) as t:
            try:
                output, _ = t.loader.communicate(timeout=60)  # ends by itself once the host is there
            except subprocess.TimeoutExpired:
                output = t.stop()
            with open(t.record) as f:
                codes = [json.loads(line)["code"] for line in f if line.strip()]
        self.assertIn("node 1 ended with 1", output)
        self.assertNotIn("time-out", output)  # never stopped by the loader
        log = output
        for name in os.listdir(self.work):
            if name.endswith(".log") or name.endswith(".txt"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    log += f.read()
        self.assertIn(message, log)
        self.assertIn("ERROR:    [0] ERROR_STATUS", log)
        self.assertNotIn("SingleTasking mode.", log)  # the run stage, right before the loop
        self.assertIn(24, codes)      # the program reported to the controller
        self.assertNotIn(25, codes)   # and never reached the final barrier

    def test_a_failed_load_never_runs_the_model(self):
        """Malformed io file, a state count other than the model's, no io file."""
        cases = [
            (IO.replace("Inputs=3", "Input=3"), STATES, 'A line should contain "Inputs=..."'),
            (IO, STATES.replace("NumContStates=1", "NumContStates=2"),
             "Number of continuous states 2, read in state file"),
            (None, STATES, "MorvexInit: Cannot open io file"),
        ]
        for io_text, states, message in cases:
            with self.subTest(message=message):
                self.failed_load(io_text, states, message)

    def test_rig_models_have_no_continuous_state(self):
        """Each rig model's program (none has a continuous state) with io and state files that
        fit it: "Model has no continuous states...", and the same end before the loop."""
        if not RIGS:
            self.skipTest("no rig model programs given")
        for program, model, inputs, outputs in RIGS:
            io_text = "[Size]\nInputs=%d\nOutputs=%d\n\n[Inputs]\n%s\n[Outputs]\n%s" % (
                inputs, outputs, "".join("%d=u%d\n" % (k, k) for k in range(inputs)),
                "".join("%d=y%d\n" % (k, k) for k in range(outputs)))
            states = "[Size]\nNumContStates=0\nNumDiscStates=0\n\n[ContStates]\n"
            with self.subTest(model=model):
                self.failed_load(io_text, states, "Model has no continuous states... cannot be computed by Morvex",
                                 program=program, model=model, env={"XELO_SIM_RIG": "1"})


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    # further arguments: rig models as PROGRAM:MODEL:INPUTS:OUTPUTS, then test names
    names = []
    for arg in sys.argv[3:]:
        parts = arg.rsplit(":", 3)
        if len(parts) == 4 and os.path.isabs(parts[0]):
            RIGS.append((parts[0], parts[1], int(parts[2]), int(parts[3])))
        else:
            names.append(arg)
    unittest.main(argv=sys.argv[:1] + names, verbosity=2)
