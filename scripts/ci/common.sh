# Sourced by scripts/test.sh (after scripts/env.sh: ROOT, JOBS and build), before
# any stage: the run's setup and the helpers that more than one stage calls.
# A helper that one stage alone calls lives in that stage's file
# (scripts/ci/stages/); the ARM guests' in scripts/ci/arm-guest.sh.
#
# The setup: the packages (scripts/setup.sh), the run's own folder build/ci
# and its logs, where 32-bit x86 programs run, the sanitizers' options.
cd "$ROOT" || exit 1
bash "$ROOT/scripts/setup.sh" || exit 1
export ROOTCHECKER_PRESET_PREFIX=ci/
BUILD="$ROOT/build/ci"
# The folder is the run's own only if a run made it: one made by hand is
# named and left alone.
if [ -d "$BUILD" ] && [ ! -f "$BUILD/.made-by-test-sh" ]; then
  echo "test.sh: $BUILD was not made by this script; move it away or remove it, then run again" >&2
  exit 1
fi
mkdir -p "$BUILD" && touch "$BUILD/.made-by-test-sh" || exit 1
LOGS="$BUILD/logs"
mkdir -p "$LOGS"

# Where the kernel cannot run 32-bit x86 programs, setup.sh has them run
# under qemu-i386. The C++ tests run there as they are. The 32-bit JVM and
# 32-bit valgrind do not (HotSpot dies under qemu-user, in its safepoint blob
# and on failed guarantees), so on such a machine the tests that need them
# (labels jvm and valgrind) run in a small VM with a real kernel instead
# (scripts/vm.sh), one VM for each 32-bit build. ROOTCHECKER_X86_IN_VM=1
# takes that path on any machine.
#
# Where 32-bit x86 runs natively, ROOTCHECKER_X86_EMULATED=1 makes it run
# the way such a kernel does: a binfmt_misc entry of its own hands every
# 32-bit x86 program to qemu-i386 for the whole run, and is removed when the
# run ends. Without the switch, stage b still runs the seal tool's tests that
# way (x86_tests, below), since what qemu-user does not pass on to the
# program (RLIMIT_AS, for one) is what broke there before.
BINFMT=/proc/sys/fs/binfmt_misc
FORCED_ENTRY=$BINFMT/rootchecker-i386-forced
# emulate_x86 on|off: adds or removes the forced entry.
emulate_x86() {
  if [ "$1" = off ]; then
    [ ! -e "$FORCED_ENTRY" ] || echo -1 >"$FORCED_ENTRY"
    return
  fi
  [ -e "$BINFMT/register" ] || mount -t binfmt_misc binfmt_misc "$BINFMT" || return 1
  # The same magic and mask as scripts/setup.sh's entry.
  [ -e "$FORCED_ENTRY" ] ||
    printf '%s' ':rootchecker-i386-forced:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
      >"$BINFMT/register" || return 1
  echo 1 >"$FORCED_ENTRY"
}
# A run that was killed may have left it.
emulate_x86 off
trap 'emulate_x86 off' EXIT
X86_VM=
X86_WHERE=
if grep -qx enabled "$BINFMT/rootchecker-i386" 2>/dev/null; then
  X86_VM=1 X86_WHERE=qemu-i386
  echo "note: this kernel cannot run 32-bit x86: the 32-bit C++ tests run under qemu-i386, the 32-bit JVM, memcheck and kernel tests in a VM (scripts/vm.sh)"
elif [ "${ROOTCHECKER_X86_EMULATED:-}" = 1 ]; then
  emulate_x86 on || { echo "test.sh: cannot register qemu-i386 with binfmt_misc (needs root)" >&2; exit 1; }
  X86_VM=1 X86_WHERE="qemu-i386, by ROOTCHECKER_X86_EMULATED=1"
  echo "note: ROOTCHECKER_X86_EMULATED=1: 32-bit x86 programs run under qemu-i386 for this run; the 32-bit JVM, memcheck and kernel tests in a VM (scripts/vm.sh)"
elif [ "${ROOTCHECKER_X86_IN_VM:-}" = 1 ]; then
  X86_VM=1 X86_WHERE=natively
  echo "note: ROOTCHECKER_X86_IN_VM=1: the 32-bit JVM, memcheck and kernel tests run in a VM (scripts/vm.sh)"
fi
# Over 9p a 32-bit readdir fails on the host's 64-bit directory cookies: the
# 32-bit JVM's tree and its configuration live in guest memory.
VM_LOCAL=(--local /usr/lib/jvm/java-17-openjdk-i386 --local /etc/java-17-openjdk)
in_vm() { bash "$ROOT/scripts/vm.sh" --timeout 2400 "${VM_LOCAL[@]}" -- "$@"; }

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# tests PRESET [ctest args...]: runs CTest with a test preset and keeps its
# verdict line for the summary. RUNNER, a command, runs CTest (in the VM,
# say), and WHERE says in the summary where the tests ran.
tests() {
  local log="$LOGS/$1.log" preset=$1; shift
  ${RUNNER:-} ctest --preset "$preset" -j "$JOBS" "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local verdict
  verdict=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)
  summary+=("      $(basename "$log" .log): ${verdict:-no verdict, exit status $status}${WHERE:+ ($WHERE)}")
  return "$status"
}

# aes_cpu_runs NAME EMULATOR CPU_WITHOUT CPU_WITH: the cipher's and the
# decrypter's test binaries of build NAME under qemu-user with an emulated
# CPU that lacks the AES instructions and one that has them, so that both
# paths run whatever the host has. Each run must take the path its CPU
# allows (AesPath.IsTheOneTheRunnerExpects); the differential test of the
# two paths runs where the CPU has them. Not the kernel tests: qemu-user
# stands between them and the kernel. An empty CPU_WITHOUT: the emulator has
# no such CPU (qemu-aarch64), and the software path runs in CTest's
# software_path. cases only. "-L /": the ARM builds' loader and libraries
# are Debian's multiarch ones.
AES_CPU_BINARIES=(cipher/cipher_tests native/wycheproof_cbc_test
  native/password_core_test native/vector_register_test native/auxv_test
  jni/stack_residue_test jni/jni_glue_test)
aes_cpu_runs() {
  local name=$1 emulator=$2 without=$3 with=$4 status=0 run cpu path binary
  local log="$LOGS/$name-aes-cpus.log" passed=0 runs=0 start=$SECONDS
  : >"$log"
  for run in ${without:+"$without:software"} "$with:hardware"; do
    cpu=${run%%:*} path=${run##*:}
    for binary in "${AES_CPU_BINARIES[@]}"; do
      echo "== $binary, -cpu $cpu, expecting the $path path" >>"$log"
      runs=$((runs + 1))
      if (cd "$BUILD/$name/tests/cpp/$(dirname "$binary")" &&
          QEMU_CPU=$cpu ROOTCHECKER_TEST_EXPECT_AES_PATH=$path \
            "$emulator" -L / "./$(basename "$binary")" --gtest_filter='-*KernelTest.*') >>"$log" 2>&1; then
        passed=$((passed + 1))
      else
        echo "$name: FAIL $binary under $emulator -cpu $cpu ($path path), log $log"
        status=1
      fi
    done
  done
  local verdict="$passed of $runs binaries passed"
  echo "$name: AES paths under $emulator: $verdict ($((SECONDS - start)) s)"
  summary+=("      $name-aes-cpus: $verdict under $emulator ${without:+-cpu $without (software path) and }-cpu $with (AES instructions)")
  return $status
}

# x86_tests NAME: the tests of a 32-bit x86 build but the checks. On the VM
# path the JVM and memcheck tests run in the VM, one at a time (the VM has
# one host thread), and the rest on the host.
x86_tests() {
  local name=$1 status=0
  if [ -z "$X86_VM" ]; then
    tests "$name" || status=1
    # The emulated path is what other machines depend on: the seal tool's
    # tests (one that runs a JVM among them) keep it proven here too.
    if [ "$name" = x86 ]; then
      if emulate_x86 on; then
        WHERE="qemu-i386, to prove the emulated path" \
          tests "$name-no-jvm" -R 'Seal|seal\.cli' || status=1
        JOBS=1 RUNNER=in_vm WHERE="in the VM, to prove the emulated path" \
          tests "$name-vm" -R '^(seal\.opens_in_jvm|Seal[A-Za-z]*KernelTest\..*)$' || status=1
        emulate_x86 off
      else
        echo "x86: cannot register qemu-i386 with binfmt_misc: the emulated path is not proven"
        status=1
      fi
    fi
    return $status
  fi
  WHERE=$X86_WHERE tests "$name-no-jvm" || status=1
  JOBS=1 RUNNER=in_vm WHERE="in the VM: the 32-bit JVM, memcheck and kernel tests" \
    tests "$name-vm" || status=1
  return $status
}

# Helpers of the Android stages (l android, m app).
PYTHON=/usr/bin/python3
# expect_failure WHAT REASON COMMAND...: COMMAND must fail, saying REASON.
expect_failure() {
  local what=$1 reason=$2 out; shift 2
  if out=$("$@" 2>&1); then
    echo "control: $what was accepted"
    return 1
  fi
  # CMake wraps its messages: compare with the lines joined.
  if ! tr -s ' \n' '  ' <<<"$out" | grep -qF -- "$reason"; then
    echo "control: $what failed, but not with \"$reason\":"
    tail -n 20 <<<"$out"
    return 1
  fi
  echo "control: $what fails: $reason"
}

# key_copies DIR KEY [none]: the configure's copy of the key (app_key.hex)
# and every key_shares.inc in the build folder DIR are their owner's only
# (0600), the shares in a folder of the owner's only; with "none", no file
# there holds the key (its hex digits, as a copy does) at all. Prints each
# with its mode. A folder named secrets is an app's own (the tests' fake
# apps keep their key file there): not a copy, and not looked at.
key_copies() {
  local dir=$1 hex status=0 f mode folder
  hex=$(tr -d ' \t\r\n' <"$2" | tr A-F a-f)
  [ ${#hex} -eq 32 ] || { echo "key_copies: $2 holds no key"; return 1; }
  while IFS= read -r f; do
    mode=$(stat -c %a "$f") folder=$(stat -c %a "$(dirname "$f")")
    echo "$mode $f (folder $folder)"
    if [ "${3:-}" = none ] && grep -qF -- "$hex" "$f"; then
      echo "FAIL: $f holds the key; this build needs no copy of it"
      status=1
    fi
    if [ "$mode" != 600 ]; then
      echo "FAIL: $f is $mode, not 600"
      status=1
    fi
    case "$f" in
      */key_shares.inc) [ "$folder" = 700 ] || { echo "FAIL: $(dirname "$f") is $folder, not 700"; status=1; } ;;
    esac
  done < <({ if [ "${3:-}" = none ]; then grep -rlF --exclude-dir=secrets -- "$hex" "$dir"; fi
              find "$dir" -name secrets -prune -o \( -name app_key.hex -o -name key_shares.inc \) -print; } | sort -u)
  return $status
}

needed_of() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd, -; }
