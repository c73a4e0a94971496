# clang (the NDK's compiler), 32-bit x86: the same as stage b
#
# Stage c: the x86-clang preset's tests, placed as stage b's are (x86_tests,
# scripts/ci/common.sh), and both AES paths under qemu-i386.

stage_x86_clang() {
  build x86-clang && x86_tests x86-clang &&
    aes_cpu_runs x86-clang qemu-i386 Nehalem Westmere
}
