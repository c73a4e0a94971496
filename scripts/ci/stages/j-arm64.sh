# clang, 64-bit ARM (arm64-v8a): tests under qemu-aarch64; JUnit, memcheck in a 16 KB arm64 VM
#
# Stage j: the arm64 preset's tests (the C++ tests and the binary checks)
# under qemu-aarch64; the cipher's and decrypter's test binaries under
# -cpu cortex-a53 (AES); then the arm64-guest preset in the 16 KB guest
# (guest_tests, scripts/ci/arm-guest.sh): JUnit, the stress and leak runs,
# the keep rules, memcheck, the page-size tests, and the residue and
# register tests once on each AES path.
source "$ROOT/scripts/ci/arm-guest.sh"

stage_arm64() {
  build arm64 || return 1
  local status=0 b memcheck=()
  for b in "${ARM_MEMCHECK[@]}"; do memcheck+=(--memcheck "$b"); done
  WHERE=qemu-aarch64 tests arm64 || status=1
  aes_cpu_runs arm64 qemu-aarch64 "" cortex-a53 || status=1
  guest_tests arm64 arm64-16k 16384 "${memcheck[@]}" "${ARM_BOTH_PATHS[@]}" || status=1
  return $status
}
