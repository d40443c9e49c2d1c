#!/usr/bin/env python3
"""Checks a Windows executable: its format as `file` names it, and that it
imports nothing but DLLs that every Windows has, so it runs when copied alone.

Usage: check_exe.py OBJDUMP EXE "FORMAT"
"""
import subprocess
import sys

# KERNEL32: the Win32 calls. msvcrt: the C runtime of MinGW builds (printf,
# setlocale, _beginthreadex). api-ms-win-crt-*: the same runtime as the
# Universal CRT, which a UCRT toolchain links against; part of Windows 10.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
SYSTEM_PREFIXES = ("api-ms-win-crt-",)


def imports(objdump, exe):
    dump = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return [line.split("DLL Name:", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]


def main():
    objdump, exe, expected = sys.argv[1:4]
    failures = []
    described = subprocess.run(["file", "-b", exe], check=True, capture_output=True, text=True).stdout.strip()
    if not described.startswith(expected):
        failures.append("format: %r, expected %r" % (described, expected))
    dlls = imports(objdump, exe)
    if not dlls:
        failures.append("no imports found: not a PE executable?")
    for dll in dlls:
        name = dll.lower()
        if name not in SYSTEM_DLLS and not name.startswith(SYSTEM_PREFIXES):
            failures.append("imports %s, which Windows does not ship" % dll)
    print("%s: %s; imports %s" % (exe, described, ", ".join(dlls)))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
