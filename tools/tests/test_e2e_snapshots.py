"""End to end: snapshots of the test model's program, asked by the host stand-in
over the real links. A take (code 48) while paused gives the feedback frame of
target client 3 "Snapshot successfully taken." and a file that the
independent reader accepts; a restore (code 49) of it gives "Snapshot
successfully restored."; with SNAPSHOT=OFF both are refused with the
"snapshot is disabled" feedback. A take into a FIFO and a restore from one
are refused at once with the failure feedback, and so is a take among the
machine's shared memories; later takes and the shut-down go on; on a full disk (a small tmpfs of the test's own as the
working directory) a take gets the failure feedback and leaves no file, and
with room again the next take is whole. A name with a ".." component or a
control character is refused at once, before it uses a snapshot number, and
never reaches the system log or the host as it stands: no line begins with it.

    python3 test_e2e_snapshots.py PROGRAM WATCHDOG
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
from e2e_support import CONTROLS, fill, forged, message_lines, messages_since  # noqa: E402
import host_standin  # noqa: E402
import snapshot_reader  # noqa: E402

PROGRAM = WATCHDOG = None
SNAPSHOT_CLIENT = 3


def text_of(msg):
    """The feedback text of a client-3 frame: from byte 36 (byte 35 of the frame is 0)."""
    d = msg.data
    return d[1:].split(b"\0", 1)[0].decode("latin-1") if len(d) > 1 else ""


def snapshot_frame(link, code, since=0, timeout=20.0):
    return link.wait_for(lambda m: m.client == SNAPSHOT_CLIENT and m.code == code, timeout, since)


FAILED = "An error occurs while taking or restoring a snapshot."


def read_snapshot(path, timeout=10.0):
    """The reader's view of the file once it is whole, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                return snapshot_reader.read(f.read())
        except (OSError, snapshot_reader.SnapshotError):
            time.sleep(0.1)
    return None


class Snapshots(unittest.TestCase):
    def test_take_and_restore(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            link = t.link
            base = os.path.join(t.workdir, "e2e")
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(48, base, comment="from the host"))
            fb = snapshot_frame(link, 48, since)
            self.assertIsNotNone(fb, "no take feedback")
            self.assertEqual(text_of(fb), "Snapshot successfully taken.")
            self.assertEqual(fb.header.small1, 0)
            files = [f for f in os.listdir(t.workdir) if f.startswith("e2e_") and f.endswith(".snap")]
            self.assertEqual(len(files), 1, files)
            path = os.path.join(t.workdir, files[0])
            deadline = time.monotonic() + 10
            info = None
            while time.monotonic() < deadline:
                try:
                    with open(path, "rb") as f:
                        info = snapshot_reader.read(f.read())
                    break
                except snapshot_reader.SnapshotError:
                    time.sleep(0.1)
            self.assertIsNotNone(info, "the file did not pass the reader")
            self.assertLessEqual(info["children"], info["counts"][1])
            self.assertEqual(os.path.getsize(path), info["size"])
            # the step-0 snapshot is there too
            self.assertTrue(any(f.startswith("ve") and f.endswith("_0.snap") for f in os.listdir(t.workdir)))

            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(49, path))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no restore feedback")
            self.assertEqual(text_of(fb), "Snapshot successfully restored.")

            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(49, os.path.join(t.workdir, "missing.snap")))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no feedback for a missing file")
            self.assertEqual(fb.header.small1, 1)
            self.assertEqual(text_of(fb), "An error occurs while taking or restoring a snapshot.")

    def test_disabled(self):
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}) as t:
            link = t.link
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(48, os.path.join(t.workdir, "off")))
            fb = snapshot_frame(link, 48, since)
            self.assertIsNotNone(fb, "no refusal of the take")
            self.assertEqual((fb.header.small1, text_of(fb)), (19, "Snapshot not taken because snapshot is disabled."))
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(49, os.path.join(t.workdir, "off_1.snap")))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no refusal of the restore")
            self.assertEqual((fb.header.small1, text_of(fb)),
                             (19, "Snapshot not restored because snapshot is disabled."))
            self.assertFalse([f for f in os.listdir(t.workdir) if f.endswith(".snap")])


class RefusedNames(unittest.TestCase):
    def test_a_name_with_dot_dot_or_a_control_character_is_refused_at_once(self):
        control = "Snapshot request refused: a control character is not allowed in a name."
        cases = [(48, "line\n[9]: forged", control), (48, "esc\x1b[2J", control),
                 (48, "../xelo_e2e_refused_up", "Snapshot request refused: '..' is not allowed in a path."),
                 (49, "a\tb.snap", control)]
        cases += [(48 + k % 2, "x%sFORGED%d ERROR:    forged" % (c, k), control) for k, c in enumerate(CONTROLS)]
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            link = t.link
            for code, name, text in cases:
                since = len(link.frames())
                link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(code, name))
                fb = link.wait_for(lambda m: m.client == SNAPSHOT_CLIENT, 10, since)
                self.assertIsNotNone(fb, "no answer for %r" % name)
                self.assertEqual((fb.code, fb.header.small1, text_of(fb)), (code, 1, text), repr(name))
                said = messages_since(link, since)
                self.assertFalse([m for m in said if "Snapshot taken" in m], said)
                self.assertTrue([m for m in said if "Snapshot request refused (%s)" % name.translate(
                    {c: "?" for c in list(range(32)) + [127]}) in m], said)
                self.assertEqual([], forged(message_lines(link, since)))
            # the refusals used no snapshot number: the next take is the first after step 0's
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(48, "good"))
            fb = snapshot_frame(link, 48, since)
            self.assertIsNotNone(fb, "no feedback for the good take")
            self.assertEqual(text_of(fb), "Snapshot successfully taken.")
            names = os.listdir(t.workdir)
            self.assertEqual(["good_2.snap"], [n for n in names if n.startswith("good")])
            self.assertFalse([n for n in names if any(ord(c) < 32 for c in n)], names)
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(t.workdir), "xelo_e2e_refused_up_2.snap")))
            t.stop()
            log = e2e_support.log_tails(t.workdir, 400)
        self.assertIn("Snapshot request refused (line?[9]: forged)", log)
        self.assertFalse([line for line in log.splitlines() if line.startswith("[9]: forged")], log)
        self.assertTrue([line for line in log.splitlines() if "FORGED" in line], log)
        self.assertEqual([], forged(log.replace("\r", "\n").split("\n")), log)


class UnwritableFiles(unittest.TestCase):
    def test_fifos_are_refused_and_the_target_goes_on(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            link = t.link
            os.mkfifo(os.path.join(t.workdir, "pipe_1.snap"))
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS,
                              host_standin.encode_snapshot(48, os.path.join(t.workdir, "pipe"), index=1))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no feedback for a take into a FIFO")
            self.assertEqual((fb.header.small1, text_of(fb)), (1, FAILED))
            self.assertTrue(any("not a regular file" in m for m in messages_since(link, since)),
                            messages_since(link, since))

            fifo = os.path.join(t.workdir, "in.fifo")
            os.mkfifo(fifo)
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS, host_standin.encode_snapshot(49, fifo))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no feedback for a restore from a FIFO")
            self.assertEqual((fb.header.small1, text_of(fb)), (1, FAILED))

            # a take among the machine's shared memories is refused before anything is made there
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS,
                              host_standin.encode_snapshot(48, "/dev/shm/XELORT", index=1))
            fb = snapshot_frame(link, 49, since)
            self.assertIsNotNone(fb, "no feedback for a take among the shared memories")
            self.assertEqual((fb.header.small1, text_of(fb)), (1, FAILED))
            self.assertTrue(any("Open file refused (/dev/shm/XELORT_1.snap): one of the machine's shared memories"
                                in m for m in messages_since(link, since)), messages_since(link, since))
            self.assertFalse(os.path.exists("/dev/shm/XELORT_1.snap"))

            # the next take is served, and the program still ends when asked
            since = len(link.frames())
            link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS,
                              host_standin.encode_snapshot(48, os.path.join(t.workdir, "after"), index=1))
            fb = snapshot_frame(link, 48, since)
            self.assertIsNotNone(fb, "no feedback for the take after the FIFO")
            self.assertEqual(text_of(fb), "Snapshot successfully taken.")
            self.assertIsNotNone(read_snapshot(os.path.join(t.workdir, "after_1.snap")))
            t.loader.send_signal(signal.SIGTERM)
            try:
                t.output += t.loader.communicate(timeout=25)[0] or ""
            except subprocess.TimeoutExpired:
                self.fail("the program did not end after SIGTERM")

    def test_full_disk_fails_the_take_and_leaves_no_file(self):
        disk = tempfile.mkdtemp(prefix="xelo_full_")
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "xelo_full", disk], check=True)
            try:
                with e2e_support.Target(PROGRAM, WATCHDOG, workdir=disk) as t:
                    link = t.link
                    filler = fill(disk)
                    since = len(link.frames())
                    link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS,
                                      host_standin.encode_snapshot(48, os.path.join(disk, "full"), index=1))
                    fb = snapshot_frame(link, 49, since)
                    self.assertIsNotNone(fb, "no feedback for a take on a full disk")
                    self.assertEqual((fb.header.small1, text_of(fb)), (1, FAILED))
                    self.assertFalse(os.path.exists(os.path.join(disk, "full_1.snap")), "a partial file was left")
                    self.assertTrue(any("No space left on device" in m for m in messages_since(link, since)),
                                    messages_since(link, since))

                    os.unlink(filler)
                    since = len(link.frames())
                    link.send_message(host_standin.HOST_CLIENT_SNAPSHOTS,
                                      host_standin.encode_snapshot(48, os.path.join(disk, "room"), index=1))
                    fb = snapshot_frame(link, 48, since)
                    self.assertIsNotNone(fb, "no feedback for the take with room again")
                    self.assertEqual(text_of(fb), "Snapshot successfully taken.")
                    path = os.path.join(disk, "room_1.snap")
                    info = read_snapshot(path)
                    self.assertIsNotNone(info, "the file did not pass the reader")
                    self.assertEqual(os.path.getsize(path), info["size"])
            finally:
                subprocess.run(["umount", "-l", disk], check=False)
        finally:
            os.rmdir(disk)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
