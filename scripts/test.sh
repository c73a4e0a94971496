#!/usr/bin/env bash
# The whole CI pipeline, one stage after the other. A failed stage fails the
# run but does not stop the stages after it. Each stage prints a header (with
# its file) and its time; the run ends with a table of every stage.
#
#   bash scripts/test.sh             every stage
#   bash scripts/test.sh --list      the stages: letter, name, file, what it proves
#   bash scripts/test.sh NAME...     only these stages, each a letter or a name
#
# ROOTCHECKER_STAGES="a b h" runs only some stages too (words given on the
# command line win); ROOTCHECKER_JOBS sets the parallelism (2);
# ROOTCHECKER_X86_EMULATED=1 runs the 32-bit x86 programs under qemu-i386 as
# on a kernel that cannot run them, ROOTCHECKER_X86_IN_VM=1 only the 32-bit
# JVM, memcheck and kernel tests in a VM (scripts/ci/common.sh says how).
#
# Stage LETTER NAME is the file scripts/ci/stages/LETTER-NAME.sh, whose first
# line says what it proves and which defines stage_NAME (a dash in NAME an
# underscore); scripts/ci/common.sh holds the run's setup and the helpers of
# more than one stage. Each build is a preset of CMakePresets.json
# (configure, build and test, the test presets carrying each stage's
# filters); what a preset cannot say (the VM, memcheck over every test
# binary, the LTO key scans) stays in the stage's file, next to the preset's
# call.
#
# Everything the run builds, its keys and its fake NDK live in build/ci, the
# presets' folders with ROOTCHECKER_PRESET_PREFIX=ci/ (CMakePresets.json), so
# that a folder the user configured (build/x86, build/android-x86, ...) keeps
# its cache and its files. The VM's kernels are fetched into build/vm.
set -uo pipefail
source "$(dirname "$0")/env.sh"

# The stages, in the order they run: letter and name.
STAGES=("a host64" "b x86" "c x86-clang" "d asan" "e tsan" "f valgrind"
  "g fuzz" "h binary" "i format" "j arm64" "k armv7" "l android" "m app"
  "n reproducible")
stage_file() { echo "scripts/ci/stages/$1-$2.sh"; }

if [ "${1:-}" = --list ]; then
  for s in "${STAGES[@]}"; do
    read -r letter name <<<"$s"
    file=$(stage_file "$letter" "$name")
    printf '%s  %-12s %-38s %s\n' "$letter" "$name" "$file" "$(sed -n '1s/^# *//p' "$ROOT/$file")"
  done
  exit 0
fi
for word in "$@"; do
  if [[ " ${STAGES[*]} " != *" $word "* ]]; then
    echo "test.sh: no stage \"$word\"; bash scripts/test.sh --list names them" >&2
    exit 2
  fi
done
# The stages to run: the words given, else ROOTCHECKER_STAGES, else all.
SELECTED=${*:-${ROOTCHECKER_STAGES:-}}

source "$ROOT/scripts/ci/common.sh"

summary=()
failed=()

# stage LETTER NAME: runs the stage's function from its file, between its
# header and its time, and puts its row above its lines in the summary.
stage() {
  local letter=$1 name=$2 start=$SECONDS verdict file
  if [ -n "$SELECTED" ] && [[ " $SELECTED " != *" $letter "* && " $SELECTED " != *" $name "* ]]; then
    return
  fi
  file=$(stage_file "$letter" "$name")
  echo
  echo "=================== stage $letter: $name ($file)"
  local before=${#summary[@]}
  if source "$ROOT/$file" && "stage_${name//-/_}"; then verdict=PASS; else verdict=FAIL; failed+=("$letter $name"); fi
  local took=$((SECONDS - start))
  echo "=================== stage $letter: $name: $verdict in $((took / 60))m$((took % 60))s"
  summary=("${summary[@]:0:$before}"
           "$(printf '%s  %s %-12s %3dm%02ds' "$verdict" "$letter" "$name" $((took / 60)) $((took % 60)))"
           "${summary[@]:$before}")
}

start=$SECONDS
for s in "${STAGES[@]}"; do
  read -r letter name <<<"$s"
  stage "$letter" "$name"
done
total=$((SECONDS - start))

echo
echo "=================== summary ($((total / 60))m$((total % 60))s in all; logs in $LOGS)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "All stages passed."
