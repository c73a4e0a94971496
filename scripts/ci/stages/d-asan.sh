# clang, 64-bit, AddressSanitizer and UBSan: the C++ tests
#
# Stage d: the asan preset's tests; any report of either sanitizer fails
# them (ASAN_OPTIONS and UBSAN_OPTIONS in scripts/ci/common.sh).

stage_asan() {
  build asan && tests asan
}
