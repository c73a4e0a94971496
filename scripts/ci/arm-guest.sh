# Sourced by the ARM stages (j arm64, k armv7): their guests' helpers.
#
# ARM, cross-compiled with clang and lld. The C++ tests, the seal tool's and
# the checks run under qemu-user (the presets ARCH-qemu); the JVM, memcheck
# and page-size tests (ARCH-guest) boot an arm64 kernel in scripts/vm.sh and
# run there natively, as the ABI runs on a device: arm64 on 16 KB pages, the
# 32-bit ARM process on a 4 KiB arm64 kernel (Debian's armhf libraries are
# aligned to 4 KiB only). memcheck there also runs the GoogleTest binaries
# that exercise the library's code (--memcheck); the seal tool's and the
# concurrency test's are left to stage f, whose memcheck runs them natively on
# the same code: under emulation they would add minutes, not coverage. For
# the same reason the stress and leak runs make a quarter of their calls
# there (80,000: the leak check scales its bound with them).
GUEST_STRESS_ITERATIONS=2500

# guest_tests NAME GUEST PAGE_SIZE [--local DIR | --memcheck BINARY]...: the
# NAME-guest preset in GUEST, which must report PAGE_SIZE.
guest_tests() {
  local name=$1 guest=$2 page=$3; shift 3
  local log="$LOGS/$name-guest.log"
  local -x ROOTCHECKER_STRESS_ITERATIONS=${ROOTCHECKER_STRESS_ITERATIONS:-$GUEST_STRESS_ITERATIONS}
  python3 "$ROOT/scripts/guest-tests.py" --build "$BUILD/$name" --guest "$guest" \
    "$@" -- --preset "$name-guest" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]} verdict reported
  verdict=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)
  reported=$(tr -d '\r' <"$log" | sed -n 's/^guest page size: //p' | head -n 1)
  if [ "$reported" != "$page" ]; then
    echo "FAIL: the $guest guest reported page size ${reported:-none}, not $page"
    status=1
  fi
  summary+=("      $name-guest: ${verdict:-no verdict, exit status $status} (in the $guest guest, page size ${reported:-unknown}; stress runs of $ROOTCHECKER_STRESS_ITERATIONS iterations)")
  summary+=("        passed there: $(sed -n 's/^Passed  \([^ ]*\) .*/\1/p' "$log" | tr '\n' ' ')")
  return "$status"
}

# The GoogleTest binaries that exercise the library's code, for memcheck in
# the ARM guests.
ARM_MEMCHECK=(cipher_tests password_core_test wycheproof_cbc_test probe_path_test
  jni_glue_test jni_allocation_test stack_residue_test)

# The register and residue tests in the ARM guests, once on each AES path
# (the guest's CPU has the instructions; the software path is forced). The
# frame and storm tests are kernel tests: the guests run them on both paths
# as CTest registers them.
ARM_BOTH_PATHS=(--whole stack_residue_test --whole vector_register_test
  --whole-env ROOTCHECKER_TEST_AES_PATH=hardware
  --whole-env ROOTCHECKER_TEST_AES_PATH=software)
