#!/usr/bin/env python3
"""What the S-function libraries show of themselves.

  check_symbols.py linux FERRANT_SO Q7_SO
      nm -D --defined-only lists only mexFunction in both; nm lists ql0001_,
      ql0002_ and c2f as local in Q7 and none of them in ferrant.
  check_symbols.py windows OBJDUMP FERRANT_DLL Q7_DLL MX_DEF MEX_DEF
      objdump shows both DLLs as PE32 i386 exporting exactly "_mexFunction",
      importing only from libmx.dll and libmex.dll (names of the .def files)
      and Windows' own DLLs; Q7.dll's symbol table holds the solver and c2f,
      ferrant.dll's neither. Exits 77 (skipped) when OBJDUMP is "missing".
"""
import re
import subprocess
import sys

WINDOWS_OWN = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}
SOLVER = ["ql0001_", "ql0002_", "c2f"]


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout


def fail(text):
    print("FAIL: " + text)
    return 1


def symbols(path):
    """nm's table: name -> type letter."""
    table = {}
    for line in run("nm", path).splitlines():
        parts = line.split()
        if len(parts) >= 2:
            table[parts[-1]] = parts[-2]
    return table


def linux(ferrant, q7):
    for path in (ferrant, q7):
        names = [l.split()[-1] for l in run("nm", "-D", "--defined-only", path).splitlines() if l.strip()]
        if names != ["mexFunction"]:
            return fail("%s defines %s in its dynamic symbol table" % (path, names))
    q7_table, ferrant_table = symbols(q7), symbols(ferrant)
    for name in SOLVER:
        kind = q7_table.get(name)
        if kind is None or not kind.islower():
            return fail("%s: %s is %s, expected a local symbol" % (q7, name, kind))
        if name in ferrant_table:
            return fail("%s holds %s" % (ferrant, name))
    print("linux: only mexFunction exported; Q7 holds %s as locals, ferrant none" % ", ".join(SOLVER))
    return 0


def def_names(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("LIBRARY", "EXPORTS", ";")):
                names.append(line.split()[0])
    return set(names)


def imports(dump):
    """objdump -p's import tables: dll -> set of names."""
    table, dll = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).lower()
            table[dll] = set()
            continue
        m = re.match(r"\s+[0-9a-f]+\s+[0-9a-f]+\s+(\S+)$", line)
        if dll and m:
            table[dll].add(m.group(1))
        elif not line.strip():
            dll = None if line == "" and dll and table[dll] else dll
    return table


def exports(dump):
    part = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(part) < 2:
        return []
    names = []
    for line in part[1].splitlines()[1:]:
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
        if not m:
            break
        names.append(m.group(1))
    return names


def windows(objdump, ferrant, q7, mx_def, mex_def):
    if objdump == "missing":
        print("i686-w64-mingw32-objdump is missing: the Windows DLL checks are skipped")
        return 77
    allowed = {"libmx.dll": def_names(mx_def), "libmex.dll": def_names(mex_def)}
    for path in (ferrant, q7):
        head = run(objdump, "-f", path)
        if "file format pei-i386" not in head or "architecture: i386" not in head:
            return fail("%s is not PE i386:\n%s" % (path, head))
        dump = run(objdump, "-p", path)
        if not re.search(r"^Magic\s+010b\s+\(PE32\)", dump, re.M):
            return fail("%s is not PE32" % path)
        if exports(dump) != ["_mexFunction"]:
            return fail("%s exports %s" % (path, exports(dump)))
        table = imports(dump)
        for dll, names in table.items():
            if dll in allowed:
                if not names <= allowed[dll]:
                    return fail("%s imports %s from %s" % (path, sorted(names - allowed[dll]), dll))
            elif dll not in WINDOWS_OWN and not dll.startswith("api-ms-win-"):
                return fail("%s imports from %s" % (path, dll))
        if "libmex.dll" not in table or "libmx.dll" not in table:
            return fail("%s does not import from libmx.dll and libmex.dll: %s" % (path, sorted(table)))
    q7_syms = run(objdump, "-t", q7)
    ferrant_syms = run(objdump, "-t", ferrant)
    for name in SOLVER:
        pattern = re.compile(r"\s_%s$" % re.escape(name), re.M)
        if not pattern.search(q7_syms):
            return fail("%s's symbol table lacks %s" % (q7, name))
        if pattern.search(ferrant_syms):
            return fail("%s's symbol table holds %s" % (ferrant, name))
    print("windows: PE32 i386, only _mexFunction exported, imports from libmx.dll, libmex.dll and Windows; "
          "Q7.dll holds %s" % ", ".join(SOLVER))
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "linux":
        return linux(*sys.argv[2:])
    if len(sys.argv) == 7 and sys.argv[1] == "windows":
        return windows(*sys.argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
