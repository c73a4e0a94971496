#!/usr/bin/env python3
"""Checks that rootchecker-seal is hardened as the library is: full RELRO, a
non-executable stack, the stack protector, _FORTIFY_SOURCE with
optimisation, and a position-independent executable.

    check_tool.py --tool PATH --compile-commands PATH --build-type TYPE
                  --objects DIR... [--check NAME]... [--expect-fail]

The ELF reading and the first three checks are check_library.py's. --objects
names the CMake object folders (e.g. rootchecker-seal.dir) whose compile
commands are the tool's. Every check prints PASS or FAIL; the exit status is
1 if any failed, or with --expect-fail unless every one failed.
"""

import argparse
import json
import os
import re
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_library  # noqa: E402

DF_1_PIE = 0x08000000


def check_pie(tool, fail):
    """A position-independent executable (ET_DYN with an interpreter)."""
    if tool.elf["e_type"] != "ET_DYN":
        fail(f"e_type is {tool.elf['e_type']}: linked at a fixed address "
             "(not -pie)")
        return
    interp = any(s["p_type"] == "PT_INTERP" for s in tool.segments)
    pie_flag = any(t.entry.d_val & DF_1_PIE
                   for t in tool.tags_named("DT_FLAGS_1"))
    if not (interp or pie_flag):
        fail("ET_DYN without an interpreter or DF_1_PIE: a library, not a "
             "program")


def check_fortify(tool, fail):
    """The tool's objects compile with _FORTIFY_SOURCE=2, optimisation and
    -fstack-protector-strong."""
    if tool.args.build_type == "Debug":
        print("  (Debug build: _FORTIFY_SOURCE is not expected)")
        return
    with open(tool.args.compile_commands) as f:
        commands = json.load(f)
    folders = [f"/{d}/" for d in tool.args.objects]
    seen = 0
    for entry in commands:
        argv = entry.get("arguments") or shlex.split(entry["command"])
        output = entry.get("output") or next(
            (argv[i + 1] for i, a in enumerate(argv[:-1]) if a == "-o"), "")
        if not any(f in "/" + output for f in folders):
            continue
        seen += 1
        source = os.path.basename(entry["file"])
        fortify = [a for a in argv if re.match(r"-[DU]_FORTIFY_SOURCE", a)]
        if not fortify or not re.match(r"-D_FORTIFY_SOURCE=[23]$",
                                       fortify[-1]):
            fail(f"{source} compiles without -D_FORTIFY_SOURCE=2: {fortify}")
        levels = [a for a in argv if re.match(r"-O.?$", a)]
        if not levels or levels[-1] == "-O0":
            fail(f"{source} compiles without optimisation, so "
                 f"_FORTIFY_SOURCE does nothing: {levels}")
        if "-fstack-protector-strong" not in argv:
            fail(f"{source} compiles without -fstack-protector-strong")
    if seen == 0:
        fail(f"no compile command in {tool.args.objects}: nothing was "
             "looked at")
    else:
        print(f"  {seen} compile commands looked at")
    fortified = sorted(name for _, name in tool.dynamic_symbols(defined=False)
                       if name.startswith("__") and name.endswith("_chk")
                       and name != "__stack_chk_fail")
    print("  fortified calls imported: " + (", ".join(fortified) or "none"))


CHECKS = {
    "relro": check_library.check_relro,
    "noexecstack": check_library.check_noexecstack,
    "stack_protector": check_library.check_stack_protector,
    "fortify": check_fortify,
    "pie": check_pie,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--build-type", default="")
    parser.add_argument("--objects", nargs="+", required=True)
    parser.add_argument("--check", action="append", choices=sorted(CHECKS))
    parser.add_argument("--expect-fail", action="store_true",
                        help="succeed only if every check fails (for a "
                        "tool built to break them all)")
    args = parser.parse_args()
    args.lib = args.tool  # check_library.Library reads args.lib

    tool = check_library.Library(args)
    failed = []
    names = args.check or list(CHECKS)
    for name in names:
        problems = []
        CHECKS[name](tool, problems.append)
        print(f"{'FAIL' if problems else 'PASS'} {name}: "
              f"{' '.join(CHECKS[name].__doc__.split())}")
        for problem in problems:
            print(f"  {name}: {problem}")
        if problems:
            failed.append(name)
    if args.expect_fail:
        passed = [name for name in names if name not in failed]
        if passed:
            print(f"{args.tool}: these checks missed a fault: "
                  f"{', '.join(passed)}")
            return 1
        return 0
    if failed:
        print(f"{args.tool}: failed checks: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
