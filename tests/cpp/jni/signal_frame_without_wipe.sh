#!/usr/bin/env bash
# Shows that signal_frame_test notices a restore that leaves registers as
# they are: on each build given, builds it twice, as it is and with
# ROOTCHECKER_TEST_WITHOUT_REGISTER_WIPE (the mask restored through libc's
# syscall(), nothing cleared), runs both on this machine's kernel and prints
# whether it passed with the wipe and failed without, as it must.
#
#   bash tests/cpp/jni/signal_frame_without_wipe.sh [PRESET...]
#
# Builds under build/frames-PRESET-TYPE and build/nowipe-frames-PRESET-TYPE;
# -j2. Default presets: host64 lto (the 64-bit builds this kernel runs
# natively), each Debug and Release. A 32-bit or ARM preset's binaries need
# a kernel that runs them (for 32-bit x86, one that runs 32-bit programs),
# or scripts/vm.sh. On a kernel that runs 32-bit x86, x86 and x86-clang
# gave: with the wipe, all four pass; without it, Release (g++) and both
# clang builds fail 6 of 6, while g++ Debug passes as well: at -O0 nothing
# key-dependent is left in a register when libc's syscall() restores the
# mask, so that build has no fault for the test to find.
set -uo pipefail
cd "$(dirname "$0")/../../.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(host64 lto)
status=0

# build_and_run DIR PRESET TYPE EXTRA_DEFINE: prints what the test found.
build_and_run() {
  local dir=$1 preset=$2 type=$3 define=$4
  if ! { cmake --preset "$preset" -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
           -DCMAKE_CXX_FLAGS_DEBUG="-g $define" \
           -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG $define" &&
         cmake --build "$dir" -j2 --target signal_frame_test; } \
       >"$dir.log" 2>&1; then
    echo "build failed, see $dir.log"
    return 2
  fi
  "$dir/tests/cpp/jni/signal_frame_test" >"$dir.test.log" 2>&1
  local rc=$?
  local cases
  cases=$(grep -c ' [1-9][0-9]* findings$' "$dir.test.log")
  if [ $rc -eq 0 ]; then echo "passed"; else echo "failed ($cases of 6 cases found something)"; fi
  return $rc
}

for preset in "${presets[@]}"; do
  for type in Debug Release; do
    with=$(build_and_run "build/frames-$preset-$type" "$preset" "$type" "")
    with_rc=$?
    without=$(build_and_run "build/nowipe-frames-$preset-$type" "$preset" "$type" \
                -DROOTCHECKER_TEST_WITHOUT_REGISTER_WIPE)
    without_rc=$?
    verdict=ok
    if [ $with_rc -ne 0 ] || [ $without_rc -ne 1 ]; then verdict=WRONG; status=1; fi
    printf '%-10s %-8s with the wipe: %-10s without: %s  [%s]\n' \
      "$preset" "$type" "$with" "$without" "$verdict"
  done
done
exit $status
