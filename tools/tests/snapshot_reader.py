"""An independent reader of snapshot files, written from the file format's
tables (little-endian, no gaps): checks the version word, that the recorded
size equals the file's length, the four structure counts, the sample time,
the saved-child and user-region counts, the header's texts, and that the
file ends with "fin" and its NUL.

    python3 snapshot_reader.py FILE [--counts B S O P] [--children N] [--regions N] [--step T]
exits 0 when the file passes, 1 with the reason otherwise.
"""
import argparse
import struct
import sys

VERSION = 3010
FIXED_HEADER = 38  # bytes before the model's name


class SnapshotError(Exception):
    pass


def _text(data, at):
    end = data.find(b"\0", at)
    if end < 0:
        raise SnapshotError("text at byte %d not ended" % at)
    return data[at:end].decode("latin-1"), end + 1


def read(data):
    """The header's fields as a dict; SnapshotError when the file is not sound."""
    if len(data) < FIXED_HEADER:
        raise SnapshotError("shorter than the fixed header")
    version, size = struct.unpack_from("<hi", data, 0)
    if version != VERSION:
        raise SnapshotError("version %d, expected %d" % (version, VERSION))
    if size != len(data):
        raise SnapshotError("recorded size %d, file length %d" % (size, len(data)))
    counts = list(struct.unpack_from("<4i", data, 6))
    (step,) = struct.unpack_from("<d", data, 22)
    (children,) = struct.unpack_from("<H", data, 30)
    (regions,) = struct.unpack_from("<i", data, 32)
    (one,) = struct.unpack_from("<h", data, 36)
    if one != 1:
        raise SnapshotError("word at 36 is %d, expected 1" % one)
    name, at = _text(data, FIXED_HEADER)
    path, at = _text(data, at)
    date, at = _text(data, at)
    if len(date) != 25 or not date.endswith("\n"):
        raise SnapshotError("set-up date %r is not as ctime gives it" % date)
    if data[-4:] != b"fin\0":
        raise SnapshotError("the file does not end with \"fin\"")
    return {"version": version, "size": size, "counts": counts, "step": step, "children": children,
            "regions": regions, "name": name, "path": path, "date": date}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("--counts", type=int, nargs=4)
    p.add_argument("--children", type=int)
    p.add_argument("--regions", type=int)
    p.add_argument("--step", type=float)
    a = p.parse_args(argv)
    try:
        with open(a.file, "rb") as f:
            info = read(f.read())
        if a.counts is not None and info["counts"] != a.counts:
            raise SnapshotError("structure counts %s, expected %s" % (info["counts"], a.counts))
        if a.children is not None and info["children"] != a.children:
            raise SnapshotError("%d saved children, expected %d" % (info["children"], a.children))
        if a.regions is not None and info["regions"] != a.regions:
            raise SnapshotError("%d user regions, expected %d" % (info["regions"], a.regions))
        if a.step is not None and abs(info["step"] - a.step) > 1e-9:
            raise SnapshotError("sample time %r, expected %r" % (info["step"], a.step))
    except (OSError, SnapshotError) as e:
        print("snapshot_reader: %s: %s" % (a.file, e), file=sys.stderr)
        return 1
    print("snapshot_reader: %s: %d bytes, counts %s, %d children, %d regions, fin" %
          (a.file, info["size"], info["counts"], info["children"], info["regions"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
