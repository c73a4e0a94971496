#!/usr/bin/env python3
"""Checks where the built library uses the CPU's AES instructions.

    check_aes_instructions.py --lib PATH [--objdump objdump]
                              [--expect-hardware] [--expect-fail]

The hardware path is compiled per function, so that the rest of the library
keeps its ABI's baseline and runs on CPUs without the instructions. This reads
the library's machine code and fails when:
  - an AES instruction (AES-NI; ARMv8 AESD, AESE, AESIMC, AESMC) sits outside
    key_expansion_hardware and cbc_decrypt_hardware: code that any CPU could
    reach without asking the CPU first;
  - on x86, any VEX-encoded instruction (AVX) sits anywhere: the baseline of
    neither x86 ABI has it;
  - with --expect-hardware, either of the two functions is missing or holds
    no AES instruction: the build lost its hardware path.

Exit status: 0 when all holds, 1 when not (with --expect-fail the other way
round: every rule must be broken), 2 on a usage or tool error.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_no_conditional_ops import disassemble  # noqa: E402

HARDWARE_FUNCTIONS = ("key_expansion_hardware", "cbc_decrypt_hardware")
AES = re.compile(r"^v?aes(?:dec|declast|enc|enclast|imc|keygenassist)"
                 r"|^aes(?:d|e|imc|mc)(?:\.8)?$")
# VEX: v-prefixed vector mnemonics; verr and verw are old segment checks.
VEX = re.compile(r"^v(?!err$|erw$)[a-z]")


def hardware_function(name):
    return next((h for h in HARDWARE_FUNCTIONS if h in name), None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--expect-hardware", action="store_true")
    parser.add_argument("--expect-fail", action="store_true")
    args = parser.parse_args()

    fmt, functions = disassemble(args.objdump, args.lib)
    x86 = "x86" in fmt or "i386" in fmt
    outside, vex, counts = [], [], {h: None for h in HARDWARE_FUNCTIONS}
    for _, name, _, body in functions:
        home = hardware_function(name)
        if home is not None:
            counts[home] = counts[home] or 0
        for address, insn in body:
            mnemonic = insn.split(None, 1)[0]
            if AES.match(mnemonic):
                if home is None:
                    outside.append(f"{address:x} <{name}>: {insn}")
                else:
                    counts[home] += 1
            if x86 and VEX.match(mnemonic):
                vex.append(f"{address:x} <{name}>: {insn}")

    broken = []
    print(f"{args.lib}: {fmt}; AES instructions per hardware function: "
          + ", ".join(f"{h} {'missing' if c is None else c}"
                      for h, c in counts.items()))
    if outside:
        broken.append("AES instructions outside the hardware path")
        print("FAIL: AES instructions outside the hardware path:")
        print("\n".join("  " + line for line in outside[:20]))
    if vex:
        broken.append("VEX-encoded instructions")
        print("FAIL: VEX-encoded (AVX) instructions, past the ABI's baseline:")
        print("\n".join("  " + line for line in vex[:20]))
    if args.expect_hardware:
        lacking = [h for h, c in counts.items() if not c]
        if lacking:
            broken.append("no hardware path")
            print(f"FAIL: no AES instruction in {', '.join(lacking)}")
    rules = 2 + args.expect_hardware if x86 else 1 + args.expect_hardware
    if args.expect_fail:
        if len(broken) < rules:
            print(f"the control broke {len(broken)} of {rules} rules: the "
                  "check missed a fault")
            return 1
        print(f"PASS (control): all {rules} rules caught")
        return 0
    if broken:
        return 1
    print("PASS: AES instructions only in the hardware path"
          + ("; no VEX" if x86 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
