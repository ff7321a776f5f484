"""tools/matfile_trim.py: a MAT-file cut in the middle of a frame, as a target killed during a
frame's write leaves it (its header counting the frames written before, the new frame's first
bytes behind them), which scipy and GNU Octave refuse, is cut back to its counted columns and
then loads in both with the same values; --whole keeps every whole column on disk and sets the
count to them; --dry-run changes nothing; a file that is not such a MAT-file, or holds fewer
columns than it counts, is refused with the reason and left as it is.

    python3 test_matfile_trim.py
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "matfile_trim.py")
ROWS = 3      # the time and two signals
SAMPLES = 10  # columns of a frame


def value(column, row):
    return column * 0.1 if row == 0 else column * 10.0 + row + 0.5


def mat_bytes(counted, columns, partial=0, name=b"log"):
    """A MAT-file as the target writes it: the header counting `counted` columns, `columns` whole
    columns behind it, then the first `partial` bytes of the next."""
    body = b"".join(struct.pack("<%dd" % ROWS, *(value(c, r) for r in range(ROWS))) for c in range(columns + 1))
    return struct.pack("<5i", 0, ROWS, counted, 0, len(name) + 1) + name + b"\0" + \
        body[:8 * ROWS * columns + partial]


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True, timeout=30)


class MatFileTrim(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="xelo_matfile_trim.")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, data, name="cut.mat"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def loads(self, path, columns):
        """Whether scipy and Octave load path as the ROWS x columns matrix written (a text of
        what each said)."""
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['log']\n"
                 "want = np.array([[c * 0.1 if r == 0 else c * 10.0 + r + 0.5 for c in range(%d)] "
                 "for r in range(%d)])\n"
                 "assert a.shape == want.shape and np.array_equal(a, want), a.shape\n"
                 "print('MAT OK')\n" % (columns, ROWS))
        scipy = subprocess.run(["/usr/bin/python3", "-c", check, path], capture_output=True, text=True, timeout=60)
        octave = ("s = load('%s'); a = s.log; [c, r] = meshgrid(0:%d, 0:%d);\n"
                  "want = c * 10.0 + r + 0.5; want(1, :) = c(1, :) * 0.1;\n"
                  "if ~isequal(size(a), [%d %d]) || ~isequal(a, want)\n  disp('values differ'); exit(1);\nend\n"
                  "disp('MAT OK');\n" % (path, columns - 1, ROWS - 1, ROWS, columns))
        octave = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                                capture_output=True, text=True, timeout=120)
        said = "scipy: %s%s\noctave: %s%s" % (scipy.stdout, scipy.stderr, octave.stdout, octave.stderr)
        return "MAT OK" in scipy.stdout and "MAT OK" in octave.stdout, said

    def test_a_file_cut_in_the_middle_of_a_frame_is_cut_back_to_its_counted_columns(self):
        # two frames counted, the third frame's first 4 columns and a half on disk
        counted = 2 * SAMPLES
        path = self.file(mat_bytes(counted, counted + 4, 12))
        ok, said = self.loads(path, counted)
        self.assertFalse(ok, "the readers took a file with bytes past its count:\n" + said)
        r = run(path)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("cut %d bytes behind its %d counted columns" % (4 * 8 * ROWS + 12, counted), r.stdout)
        self.assertEqual(mat_bytes(counted, counted), contents(path))
        ok, said = self.loads(path, counted)
        self.assertTrue(ok, said)
        r = run(path)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("nothing to cut", r.stdout)
        self.assertEqual(mat_bytes(counted, counted), contents(path))

    def test_whole_keeps_every_whole_column_and_sets_the_count(self):
        for what, counted, columns in (("a count never set", 0, 14), ("a count past the file's end", 30, 14),
                                       ("a count behind the file's columns", 10, 14)):
            with self.subTest(what):
                path = self.file(mat_bytes(counted, columns, 5))
                r = run("--whole", path)
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIn("set its count from %d to %d" % (counted, columns), r.stdout)
                self.assertEqual(mat_bytes(columns, columns), contents(path))
        ok, said = self.loads(path, 14)
        self.assertTrue(ok, said)

    def test_dry_run_and_refusals_leave_the_file_as_it_was(self):
        header_cut = mat_bytes(0, 0)[:23]
        cases = [
            ("--dry-run", ["--dry-run"], mat_bytes(10, 12, 3), 0, "would cut 51 bytes behind its 10 counted columns"),
            ("fewer columns than counted", [], mat_bytes(20, 12, 3), 1,
             "holds 12 whole columns, fewer than the 20 its header counts (--whole"),
            ("not a MAT-file", [], b"hello, this is a text file\n" * 3, 1, "not a MAT-file of one real double matrix"),
            ("shorter than a header", [], b"\0" * 12, 1, "shorter than a MAT-file's header"),
            ("its name cut", [], header_cut, 1, "its variable's name is not whole"),
            ("no rows", [], struct.pack("<5i", 0, 0, 0, 0, 4) + b"log\0", 1, "not a MAT-file as the target writes it"),
        ]
        for what, options, data, status, said in cases:
            with self.subTest(what):
                path = self.file(data)
                r = run(*options, path)
                self.assertEqual(status, r.returncode, r.stdout + r.stderr)
                self.assertIn(said, r.stdout if status == 0 else r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(data, contents(path))
        good = self.file(mat_bytes(10, 10, 7), "good.mat")
        r = run(os.path.join(self.dir, "missing.mat"), self.dir, good)
        self.assertEqual(1, r.returncode, "a file that failed fails the run")
        self.assertIn("missing.mat: No such file or directory", r.stderr)
        self.assertIn("%s: not a regular file" % self.dir, r.stderr)
        self.assertIn("good.mat: cut 7 bytes", r.stdout, "the files after a refused one are trimmed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
