# g++, 64-bit: the C++ tests, JUnit on the 64-bit JVM, both AES paths under qemu-x86_64
#
# Stage a: the host64 preset's tests (the C++ tests, JUnit on the 64-bit
# JVM), then the cipher's and the decrypter's test binaries under
# qemu-x86_64 -cpu Nehalem (no AES-NI: the software path) and -cpu Westmere
# (AES-NI).

stage_host64() {
  build host64 && tests host64 &&
    aes_cpu_runs host64 qemu-x86_64 Nehalem Westmere
}
