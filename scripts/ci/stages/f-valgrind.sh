# memcheck over every GoogleTest binary of host64, on the software AES path: no error, no leak
#
# Stage f: not the KernelTest cases. The binaries' logs are in
# build/ci/logs/valgrind.
#
# Every GoogleTest binary that CTest runs in host64, each run once with all of
# its cases under memcheck, on the cipher's software path, two at a time.
stage_valgrind() {
  local dir="$BUILD/host64" list="$LOGS/valgrind-binaries.txt"
  [ -f "$dir/CTestTestfile.cmake" ] || build host64 || return 1
  mkdir -p "$LOGS/valgrind"
  ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command", [])
    if any(arg.startswith("--gtest_filter") for arg in command):
        cwd = [p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"]
        seen.setdefault(command[0], cwd[0] if cwd else ".")
for binary, cwd in seen.items():
    print(binary + "\t" + cwd)' >"$list" || return 1
  [ -s "$list" ] || { echo "valgrind: no GoogleTest binary found"; return 1; }

  local binary cwd status=0
  rm -f "$LOGS"/valgrind/*
  run_one() {
    local name log start=$SECONDS
    name=$(basename "$1") log="$LOGS/valgrind/$name.log"
    # Not the kernel tests: under valgrind they would see what valgrind does
    # in the kernel's stead (the descriptor table, the signals). The software
    # path of the cipher: the AES instructions' one has its memcheck run in
    # the consttime checks.
    if (cd "$2" && GTEST_FILTER='-*KernelTest.*' ROOTCHECKER_TEST_AES_PATH=software valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
          --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
          --child-silent-after-fork=yes --num-callers=30 "$1") >"$log" 2>&1; then
      echo "valgrind: PASS $name ($((SECONDS - start)) s)"
    else
      echo "valgrind: FAIL $name ($((SECONDS - start)) s), log $log:"
      grep -E '^==[0-9]+==|FAILED|Failure' "$log" | tail -n 60
      touch "$log.failed"
    fi
  }
  while IFS=$'\t' read -r binary cwd; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
    run_one "$binary" "$cwd" &
  done <"$list"
  wait
  compgen -G "$LOGS/valgrind/*.failed" >/dev/null && status=1
  local verdict="no error, no leak"
  [ $status -eq 0 ] || verdict="errors or leaks, see above"
  summary+=("      valgrind: $(wc -l <"$list") GoogleTest binaries: $verdict")
  return $status
}
