# each libFuzzer target for a short while (when fuzz/ exists)
#
# Stage g: the fuzz preset's tests run each fuzzer through
# fuzz/run_fuzzer.sh, which fails a run that cannot start, ends with a
# non-zero status or executes fewer inputs than a floor.

stage_fuzz() {
  if [ ! -f "$ROOT/fuzz/CMakeLists.txt" ]; then
    echo "no fuzz/CMakeLists.txt: nothing to fuzz"
    return 0
  fi
  build fuzz && tests fuzz
}
