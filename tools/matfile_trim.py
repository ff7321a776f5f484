"""Cuts a MAT-file that a target program did not close back to what its header counts.

The target writes an acquisition group's MAT-file (MATLAB Level 4: a 20-byte header of type,
rows, columns, imaginary flag and name length, the variable's name, then the samples as
doubles, one column after the other) and sets the header's column count after each frame it
has written. A program killed in the middle of a frame's write leaves the frame's first bytes
behind the counted columns, and MATLAB, Octave and scipy refuse such a file. This tool cuts the
file, in place, back to its counted columns; with --whole it keeps every whole column on disk
instead and sets the count to them (for a file whose count was never set, or one cut shorter
than its count). A file that holds exactly its counted columns is left as it is.

    python3 matfile_trim.py [--whole] [--dry-run] FILE...

Status: 0 when every file is whole now (or would be, with --dry-run), 1 when a file could not
be read or trimmed (the reason on standard error), 2 for a bad command line.
"""
import argparse
import os
import stat
import struct
import sys

HEADER = struct.Struct("<5i")  # type, rows, columns, imaginary, name length
NAME_MAX = 32                  # a group's variable name: at most 31 characters and its NUL


class TrimError(Exception):
    pass


def read_header(f, path, size):
    """(rows, columns, where the columns start, the name) of the MAT-file open as f."""
    raw = f.read(HEADER.size)
    if len(raw) < HEADER.size:
        raise TrimError("%s: %d bytes, shorter than a MAT-file's header (%d bytes)" % (path, size, HEADER.size))
    mtype, rows, columns, imaginary, name_length = HEADER.unpack(raw)
    if mtype != 0 or imaginary != 0:
        raise TrimError("%s: not a MAT-file of one real double matrix (type %d, imaginary flag %d)"
                        % (path, mtype, imaginary))
    if rows < 1 or columns < 0 or not 1 <= name_length <= NAME_MAX:
        raise TrimError("%s: not a MAT-file as the target writes it (%d rows, %d columns, name length %d)"
                        % (path, rows, columns, name_length))
    name = f.read(name_length)
    if len(name) < name_length or name[-1] != 0 or 0 in name[:-1]:
        raise TrimError("%s: its variable's name is not whole (%d bytes announced)" % (path, name_length))
    return rows, columns, HEADER.size + name_length, name[:-1].decode("latin-1")


def trim(path, whole, dry_run):
    """Cuts the file at path; the line that says what was (or would be) done."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise TrimError("%s: not a regular file" % path)
        f = open(path, "rb" if dry_run else "r+b")
    except OSError as e:
        raise TrimError("%s: %s" % (path, e.strerror)) from None
    with f:
        size = os.fstat(f.fileno()).st_size
        rows, counted, data_at, name = read_header(f, path, size)
        column = 8 * rows
        on_disk = (size - data_at) // column
        keep = on_disk if whole else counted
        if not whole and on_disk < counted:
            raise TrimError("%s: holds %d whole columns, fewer than the %d its header counts (--whole keeps "
                            "those and sets the count to them)" % (path, on_disk, counted))
        end = data_at + keep * column
        what = "variable '%s', %d rows" % (name, rows)
        if end == size and keep == counted:
            return "%s: %d columns, as its header counts: nothing to cut (%s)" % (path, counted, what)
        cut = size - end
        if whole and keep != counted:
            done = "cut %d bytes behind its %d whole columns and set its count from %d to %d (%s)" % (
                cut, keep, counted, keep, what)
        else:
            done = "cut %d bytes behind its %d counted columns (%s)" % (cut, keep, what)
        if dry_run:
            return "%s: would %s; nothing changed (--dry-run)" % (path, done)
        try:
            if keep != counted:
                f.seek(8)
                f.write(struct.pack("<i", keep))
                f.flush()
            f.truncate(end)
        except OSError as e:
            raise TrimError("%s: %s" % (path, e.strerror)) from None
        return "%s: %s" % (path, done)


def main(argv):
    p = argparse.ArgumentParser(prog="matfile_trim.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="+", metavar="FILE", help="a MAT-file written by a target program")
    p.add_argument("--whole", action="store_true",
                   help="keep every whole column on disk and set the header's count to them")
    p.add_argument("--dry-run", action="store_true", help="say what would be cut, change nothing")
    a = p.parse_args(argv)
    status = 0
    for path in a.files:
        try:
            print(trim(path, a.whole, a.dry_run))
        except TrimError as e:
            print("matfile_trim.py: %s" % e, file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
