# g++, 32-bit x86, with an app key of its own: the same as host64, JUnit on the 32-bit JVM
#
# Stage b: the x86 preset's tests and both AES paths under qemu-i386. On a
# kernel without 32-bit x86 the C++ tests run under qemu-i386 and the JVM,
# memcheck and kernel tests in a VM (x86_tests, scripts/ci/common.sh);
# elsewhere the seal tool's tests prove that emulated path too.
#
# The 32-bit build takes an app key at configure time, as a release would;
# the others use the development key.
stage_x86() {
  local key="$BUILD/x86-app.key"
  [ -s "$key" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$key"
  build x86 -DROOTCHECKER_KEY_FILE="$key" && x86_tests x86 &&
    aes_cpu_runs x86 qemu-i386 Nehalem Westmere
}
