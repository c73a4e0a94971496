# checks on the built librootchecker.so and the constant-time check; the -flto builds' key scans
#
# Stage h: the checks presets of host64, x86 and x86-clang (tests/binary's
# checks of the built library and the constant-time check); then the clang
# -flto builds (64-bit and 32-bit x86): their tests (stack_residue_test, the
# libc hook, the imports), the key scan and the Android-loader check.

stage_binary() {
  local status=0 name
  for name in host64 x86 x86-clang; do
    if [ ! -f "$BUILD/$name/CTestTestfile.cmake" ]; then
      build "$name" || { status=1; continue; }
    fi
    # The checks presets are verbose, so that the log keeps what memcheck
    # said about the S-boxes. Where the 32-bit JVM runs in the VM, stages b
    # and c ran there the memcheck checks too.
    if [ "$name" != host64 ] && [ -n "$X86_VM" ]; then
      tests "$name-checks-no-memcheck" || status=1
    else
      tests "$name-checks" || status=1
    fi
  done
  # With link-time optimisation the optimiser sees the shares and the XOR in
  # one unit, and may inline the cipher into any caller: the key must still
  # not be folded into the library, the loader must still take it, and a
  # decryption must still leave no key material on the stack. The checks run
  # in the interpreter CMake found with pyelftools, which need not be the
  # python3 first on the PATH.
  local python
  for name in lto lto-x86; do
    if build "$name" && tests "$name" &&
      python=$(sed -n 's/^ROOTCHECKER_PYTHON:FILEPATH=//p' "$BUILD/$name/CMakeCache.txt") &&
      [ -n "$python" ] &&
      "$python" "$ROOT/tests/binary/check_key_material.py" \
        --lib "$BUILD/$name/librootchecker.so" --key-file "$BUILD/$name/app_key.hex" --objdump objdump &&
      "$python" "$ROOT/tests/binary/check_android_loader.py" --lib "$BUILD/$name/librootchecker.so"; then
      summary+=("      checks-$name: clang -flto: no key material in the library or on the stack; the Android loader's rules hold")
    else
      summary+=("      checks-$name: clang -flto: FAILED")
      status=1
    fi
  done
  return $status
}
