# clang, 64-bit, ThreadSanitizer: 8 threads calling both cores and the cipher at once
#
# Stage e: the tsan preset's tests, halting on the first report
# (TSAN_OPTIONS in scripts/ci/common.sh).
#
# Only the concurrency test: the rest of the suite is single-threaded.
stage_tsan() {
  build tsan && tests tsan
}
