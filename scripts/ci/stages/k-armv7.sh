# clang, 32-bit ARM (armeabi-v7a): the same under qemu-arm, and in a 4 KiB arm64 VM
#
# Stage k: the armv7 preset's tests under qemu-arm; the cipher's and
# decrypter's test binaries under -cpu cortex-a15 (no AES: the software
# path) and -cpu max (AES); then the armv7-guest preset in the 4 KiB arm64
# guest (guest_tests, scripts/ci/arm-guest.sh).
source "$ROOT/scripts/ci/arm-guest.sh"

# Over 9p a 32-bit readdir fails on the host's 64-bit directory cookies: the
# armhf JVM's tree and its configuration live in guest memory. valgrind
# (3.19, and 3.24 too) mistranslates clang's Thumb-2 Neon code of the cipher
# when it translates many instructions as one block: under it, even without
# memcheck, a FIPS-197 block decrypts wrong (natively and under qemu-arm
# right). One instruction a block translates it right, so every valgrind run
# in this guest (memcheck and the constant-time checks) takes that option;
# cipher_tests under memcheck is what shows that the cipher still computes
# right there. Its one false report is suppressed (the file says why).
stage_armv7() {
  build armv7 || return 1
  local status=0 b memcheck=()
  for b in "${ARM_MEMCHECK[@]}"; do memcheck+=(--memcheck "$b"); done
  WHERE=qemu-arm tests armv7 || status=1
  aes_cpu_runs armv7 qemu-arm cortex-a15 max || status=1
  VALGRIND_OPTS="--vex-guest-max-insns=1 --suppressions=$ROOT/tests/valgrind/one-instruction-blocks.supp ${VALGRIND_OPTS:-}" \
    guest_tests armv7 arm64-4k 4096 --local /usr/lib/jvm/java-17-openjdk-armhf \
    --local /etc/java-17-openjdk "${memcheck[@]}" "${ARM_BOTH_PATHS[@]}" || status=1
  return $status
}
