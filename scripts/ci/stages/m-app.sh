# the library as a guest in an app's build (tests/app), on the host and with the stand-in
#
# Stage m: the library as a guest in an app's own native module (tests/app:
# C++ code of its own beside add_subdirectory of this repository, from two
# modules): on the host with no build type, and with the stand-in at API 21
# and 26, c++_shared and c++_static, on the four ABIs, and with whole-module
# IPO; the key's path, fingerprint and copies; the tools without the tests'
# packages; the secrets checks on Debug and RelWithDebInfo host builds.

# library_copy DIR: a fresh copy of the library's sources in DIR, for a
# control to break.
library_copy() {
  rm -rf "$1" && mkdir -p "$1" &&
    cp -r "$ROOT/CMakeLists.txt" "$ROOT/cmake" "$ROOT/cipher" "$ROOT/native" "$1/" &&
    { [ ! -d "$ROOT/platform" ] || cp -r "$ROOT/platform" "$1/"; }
}

# fingerprint_of KEY_FILE: the key's fingerprint as the configure and the
# sealing tool print it, computed here from the file.
fingerprint_of() {
  printf 'librootchecker key fingerprint:%s' "$(tr -d ' \t\r\n' <"$1" | tr A-F a-f)" |
    sha256sum | cut -c1-16
}

# check_host_app DIR: the app's build type, flags and cache stay the app's.
check_host_app() {
  local dir=$1 status=0 app_line lib_line
  app_line=$("$PYTHON" -c 'import json, sys
print(next(e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith("fixture_app.cpp")))' \
    "$dir/compile_commands.json") || return 1
  lib_line=$("$PYTHON" -c 'import json, sys
print(next(e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith("cipher/aes.cpp")))' \
    "$dir/compile_commands.json") || return 1
  echo "app's compile line:     $app_line"
  echo "library's compile line: $lib_line"
  local flag
  for flag in -O3 -DNDEBUG -Wshadow -Wconversion; do
    if grep -qw -- "$flag" <<<"$app_line"; then
      echo "app: the app's code compiles with $flag, which the library set"
      status=1
    fi
  done
  if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$dir/CMakeCache.txt"; then
    echo "app: the cache holds a build type the app did not give: $(grep '^CMAKE_BUILD_TYPE:' "$dir/CMakeCache.txt")"
    status=1
  fi
  if grep -E '^ANDROID_' "$dir/CMakeCache.txt"; then
    echo "app: the library put Android settings (above) into a host build's cache"
    status=1
  fi
  if grep -E '^[A-Za-z_]+:(BOOL|STRING|FILEPATH|PATH)=' "$dir/CMakeCache.txt" |
    grep -vE '^(CMAKE_|ROOTCHECKER_|FIXTUREAPP_|JAVA_|JNI_|fixtureapp_)'; then
    echo "app: cache entries (above) without the library's prefix"
    status=1
  fi
  if [ -n "$(find "$dir" -name '*.a')" ]; then
    echo "app: more was built than librootchecker.so: $(find "$dir" -name '*.a' | paste -sd' ' -)"
    status=1
  fi
  return $status
}

# app_host DIR LIBRARY_SOURCE KEY: the fixture on the host toolchain, no build
# type given (not even through CMake's environment variable). The key is
# given relative to the app's folder, from a working directory where that
# path leads nowhere.
app_host() {
  local dir=$1 source=$2 key rel
  key=$(realpath "$3") && rel=$(realpath --relative-to="$ROOT/tests/app" "$key") || return 1
  rm -rf "$dir" "$dir.cwd" && mkdir -p "$dir.cwd/a/b" || return 1
  (cd "$dir.cwd/a/b" && env -u CMAKE_BUILD_TYPE cmake -S "$ROOT/tests/app" -B "$dir" -G Ninja \
    -DFIXTUREAPP_ROOTCHECKER_DIR="$source" -DROOTCHECKER_KEY_FILE="$rel") >"$dir.configure.log" 2>&1 &&
    cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 ||
    { cat "$dir.configure.log" "$dir.build.log" 2>/dev/null | tail -n 40; return 1; }
}

# check_app_key DIR KEY: the app's configure took the key at its relative
# path against the app's folder, printed its fingerprint and wrote it for
# the tool; the app's build folder holds no copy of the key.
check_app_key() {
  local dir=$1 key want status=0
  key=$(realpath "$2") want=$(fingerprint_of "$2")
  if ! grep -qF -- "-- rootchecker: key fingerprint $want (from $key)" "$dir.configure.log"; then
    echo "app: no \"rootchecker: key fingerprint $want (from $key)\" in the configure's output:"
    grep 'rootchecker: key' "$dir.configure.log"
    status=1
  fi
  if ! grep -qxF "#define ROOTCHECKER_KEY_FINGERPRINT \"$want\"" "$dir/librootchecker/generated/key_fingerprint.h"; then
    echo "app: key_fingerprint.h does not define ROOTCHECKER_KEY_FINGERPRINT \"$want\""
    status=1
  fi
  key_copies "$dir" "$2" none || status=1
  return $status
}

# The fixture with the stand-in at one API level, C++ runtime and ABI, built
# as Gradle builds a release variant (RelWithDebInfo). The loader check and
# the key scan on the library it made, and the app's own library NEEDs the
# runtime it asked for (libc++_shared.so for c++_shared; none for c++_static).
APP_TABLE=()
app_standin() {
  local api=$1 stl=$2 abi=$3 key=$4
  local dir="$BUILD/app-$abi-$api-$stl"
  rm -rf "$dir"
  if ! { env -u CMAKE_BUILD_TYPE cmake -S "$ROOT/tests/app" -B "$dir" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/android-standin.toolchain.cmake" \
           -DANDROID_ABI="$abi" -DANDROID_PLATFORM="android-$api" -DANDROID_STL="$stl" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOTCHECKER_KEY_FILE="$key" \
           -DCMAKE_CXX_FLAGS="-DFIXTUREAPP_CPPFLAGS=1" -DCMAKE_C_FLAGS="-DFIXTUREAPP_CFLAGS=1" &&
         cmake --build "$dir" -j "$JOBS"; } >"$dir.log" 2>&1; then
    tail -n 30 "$dir.log"
    APP_TABLE+=("$(printf '%-12s %-4s %-11s %s' "$abi" "$api" "$stl" "BUILD FAILED, see $dir.log")")
    return 1
  fi
  local lib="$dir/librootchecker/librootchecker.so" app="$dir/libfixtureapp.so" status=0
  local lib_needed app_needed verdict=ok
  lib_needed=$(needed_of "$lib")
  app_needed=$(needed_of "$app")
  if ! "$PYTHON" "$ROOT/tests/binary/check_android_loader.py" --android --lib "$lib" >"$dir.loader.log" 2>&1; then
    cat "$dir.loader.log"
    verdict="loader check FAILED"
    status=1
  fi
  if ! "$PYTHON" "$ROOT/tests/binary/check_key_material.py" --lib "$lib" \
      --key-file "$key" --objdump llvm-objdump >"$dir.key.log" 2>&1; then
    cat "$dir.key.log"
    verdict="key scan FAILED"
    status=1
  fi
  if ! key_copies "$dir" "$key" none >"$dir.key-copies.log"; then
    cat "$dir.key-copies.log"
    verdict="a key copy in the app's build"
    status=1
  fi
  # The module's own flags (as Gradle's cppFlags pass them) reach its code,
  # beside the stand-in's own.
  if ! grep -q 'fixture_app.cpp' "$dir/compile_commands.json" ||
    ! "$PYTHON" -c 'import json, sys
sys.exit(not all("-DFIXTUREAPP_CPPFLAGS=1" in e["command"] for e in json.load(open(sys.argv[1]))))' \
      "$dir/compile_commands.json"; then
    verdict="the module's CMAKE_CXX_FLAGS missing from a compile line"
    status=1
  fi
  # The second module added the library again and links the one there is.
  case ",$(needed_of "$dir/second/libfixturesecond.so")," in
    *,librootchecker.so,*) ;;
    *) verdict="the second module does not NEED librootchecker.so"; status=1 ;;
  esac
  case "$stl,$app_needed" in
    c++_shared,*libc++_shared.so*) ;;
    c++_static,*libc++*) verdict="app NEEDs a C++ runtime under c++_static"; status=1 ;;
    c++_static,*) ;;
    *) verdict="app does not NEED libc++_shared.so"; status=1 ;;
  esac
  APP_TABLE+=("$(printf '%-12s %-4s %-11s %-26s %-40s %s' "$abi" "$api" "$stl" "$lib_needed" "$app_needed" "$verdict")")
  return $status
}

# load_alignments LIBRARY: the alignments of its LOAD segments, joined.
load_alignments() { readelf -lW "$1" | awk '$1 == "LOAD" { print $NF }' | sort -u | paste -sd, -; }

# app_standin_variant ABI PAGE ARGS...: the fixture with the stand-in in a
# folder with a space, with whole-module IPO (as an app's Gradle
# -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON gives it) and ARGS; every library
# of the app's compiled as bitcode, the library through the loader check and
# the key scan, and each LOAD segment of the three libraries aligned to PAGE.
app_standin_variant() {
  local abi=$1 page=$2 key=$3; shift 3
  local dir="$BUILD/app standin/$abi" f align verdict=ok status=0
  rm -rf "$dir" && mkdir -p "$dir" || return 1
  if ! { env -u CMAKE_BUILD_TYPE cmake -S "$ROOT/tests/app" -B "$dir" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/android-standin.toolchain.cmake" \
           -DANDROID_ABI="$abi" -DANDROID_PLATFORM=android-21 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DROOTCHECKER_KEY_FILE="$key" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON "$@" &&
         cmake --build "$dir" -j "$JOBS"; } >"$dir.log" 2>&1; then
    tail -n 30 "$dir.log"
    APP_VARIANTS+=("$(printf '%-12s %-48s %s' "$abi" "IPO $*" "BUILD FAILED, see $dir.log")")
    return 1
  fi
  if ! "$PYTHON" -c 'import json, sys
sys.exit(not all("-flto" in e["command"] for e in json.load(open(sys.argv[1]))))' "$dir/compile_commands.json"; then
    verdict="a compile line without -flto"; status=1
  fi
  if ! "$PYTHON" "$ROOT/tests/binary/check_android_loader.py" --android --lib "$dir/librootchecker/librootchecker.so" >"$dir.loader.log" 2>&1 ||
    ! "$PYTHON" "$ROOT/tests/binary/check_key_material.py" --lib "$dir/librootchecker/librootchecker.so" \
      --key-file "$key" --objdump llvm-objdump >"$dir.key.log" 2>&1; then
    cat "$dir.loader.log" "$dir.key.log"
    verdict="loader check or key scan FAILED"; status=1
  fi
  local aligns=()
  for f in libfixtureapp.so second/libfixturesecond.so librootchecker/librootchecker.so; do
    align=$(load_alignments "$dir/$f")
    aligns+=("${f##*/} $align")
    if [ "$align" != "$(printf '0x%x' "$page")" ]; then
      verdict="$f aligned to $align, not $page"; status=1
    fi
  done
  APP_VARIANTS+=("$(printf '%-12s %-48s %s; %s' "$abi" "IPO $*" "$(IFS=,; echo "${aligns[*]}")" "$verdict")")
  return $status
}

stage_app() {
  local status=0 dir="$BUILD/app-host" api stl abi
  local key="$BUILD/app-app.key"
  [ -s "$key" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$key"
  # On the host: the app's flags and cache, then the library it made.
  if app_host "$dir" "$ROOT" "$key" && check_host_app "$dir" &&
    "$PYTHON" "$ROOT/tests/binary/check_library.py" --lib "$dir/librootchecker/librootchecker.so" \
      --compile-commands "$dir/compile_commands.json" --build-type "" &&
    "$PYTHON" "$ROOT/tests/binary/check_key_material.py" --lib "$dir/librootchecker/librootchecker.so" \
      --key-file "$key" --objdump objdump; then
    summary+=("      app-host: no build type: the app's code without -O3 -DNDEBUG or the library's warnings, no build type or ANDROID_* in its cache, nothing built but librootchecker.so; the library checked")
  else
    summary+=("      app-host: FAILED")
    status=1
  fi
  # The key: given relative to the app, its fingerprint printed, no copy in
  # the app's build. The control: a library that copies the key into every
  # build with the umask's mode, as this one did, fails the same check.
  if check_app_key "$dir" "$key"; then
    summary+=("      app-host key: a relative path taken against the app's folder; fingerprint $(fingerprint_of "$key") printed and in key_fingerprint.h, as sha256sum computes it; no copy of the key in the app's build; key_shares.inc 600 in a 700 folder")
  else
    summary+=("      app-host key: FAILED")
    status=1
  fi
  bad="$BUILD/app-key-copy-source"
  library_copy "$bad" &&
    sed -i 's/^set(ROOTCHECKER_KEY_COPY .*/set(ROOTCHECKER_KEY_COPY ON)/' "$bad/CMakeLists.txt" &&
    sed -i '/^ *file(CHMOD /d' "$bad/cmake/KeyShares.cmake"
  if ! grep -qx 'set(ROOTCHECKER_KEY_COPY ON)' "$bad/CMakeLists.txt" || grep -q 'file(CHMOD' "$bad/cmake/KeyShares.cmake"; then
    summary+=("      app-host key control: could not make the faulty library")
    status=1
  elif (umask 022 && cmake -S "$ROOT/tests/app" -B "$BUILD/app-key-copy" -G Ninja \
      -DFIXTUREAPP_ROOTCHECKER_DIR="$bad" -DROOTCHECKER_KEY_FILE="$key" >"$BUILD/app-key-copy.log" 2>&1) &&
    ! key_copies "$BUILD/app-key-copy" "$key" none >"$BUILD/app-key-copy.check.log"; then
    grep '^FAIL' "$BUILD/app-key-copy.check.log"
    summary+=("      app-host key control: a library that copies the key world-readable into the app's build fails the check")
  else
    summary+=("      app-host key control: FAILED (a world-readable key copy passed)")
    status=1
  fi
  rm -rf "$bad" "$BUILD/app-key-copy"
  # The control: a library that forces its build type into the app's cache
  # (as this one did) fails the same checks.
  local bad="$BUILD/app-bad-guest-source"
  library_copy "$bad" &&
    sed -i 's/if(PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE/if(NOT CMAKE_BUILD_TYPE/' "$bad/CMakeLists.txt"
  if ! grep -q '^if(NOT CMAKE_BUILD_TYPE AND' "$bad/CMakeLists.txt"; then
    summary+=("      app-host control: could not make the faulty library")
    status=1
  elif app_host "$BUILD/app-bad-guest" "$bad" "$key" && ! check_host_app "$BUILD/app-bad-guest" >"$BUILD/app-bad-guest.check.log"; then
    grep '^app:' "$BUILD/app-bad-guest.check.log"
    summary+=("      app-host control: a library that forces Release into the app's cache fails the checks")
  else
    summary+=("      app-host control: FAILED (a library that forces its build type passed)")
    status=1
  fi
  rm -rf "$bad" "$BUILD/app-bad-guest"

  # Two modules that each add the library: the second add_subdirectory adds
  # nothing. The control: without the library's guard, the configure stops.
  if [ -f "$dir/second/libfixturesecond.so" ] &&
    grep -q 'librootchecker: already added' "$dir.configure.log"; then
    summary+=("      app-host: a second module's add_subdirectory of the library adds nothing; both modules link it")
  else
    summary+=("      app-host second module: FAILED")
    status=1
  fi
  bad="$BUILD/app-unguarded-source"
  library_copy "$bad" &&
    sed -i 's/^if(TARGET rootchecker::rootchecker)$/if(FALSE)/' "$bad/CMakeLists.txt"
  if grep -qx 'if(FALSE)' "$bad/CMakeLists.txt" &&
    expect_failure "a library without the guard, added by two modules" \
      'add_library cannot create target "rootchecker_core" because another target with the same name already exists' \
      cmake -S "$ROOT/tests/app" -B "$BUILD/app-unguarded" -G Ninja -DFIXTUREAPP_ROOTCHECKER_DIR="$bad"; then
    summary+=("      app-host control: without the guard, two modules' add_subdirectory fails the configure")
  else
    summary+=("      app-host control (two modules): FAILED")
    status=1
  fi
  rm -rf "$bad" "$BUILD/app-unguarded"

  # With the stand-in: the app's minSdk and C++ runtime for the whole module.
  APP_TABLE=()
  for api in 21 26; do
    for stl in c++_shared c++_static; do
      for abi in x86 x86_64 armeabi-v7a arm64-v8a; do
        app_standin "$api" "$stl" "$abi" "$key" || status=1
      done
    done
  done
  echo "NEEDED lists of the fixture's stand-in builds:"
  printf '%-12s %-4s %-11s %-26s %-40s %s\n' ABI API STL librootchecker.so libfixtureapp.so verdict
  printf '%s\n' "${APP_TABLE[@]}"
  summary+=("      app-standin: ${#APP_TABLE[@]} builds (API 21, 26 x c++_shared, c++_static x 4 ABIs):")
  local row
  for row in "${APP_TABLE[@]}"; do summary+=("        $row"); done

  # What else an app's build can be: a folder with a space, whole-module IPO
  # on every ABI, and 16 KiB pages for the 64-bit ABIs' libraries with
  # ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES. The control: the plain arm64 build
  # above leaves the app's own library at 4 KiB, which the same check refuses.
  APP_VARIANTS=()
  app_standin_variant x86 4096 "$key" || status=1
  app_standin_variant armeabi-v7a 4096 "$key" -DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON || status=1
  app_standin_variant x86_64 16384 "$key" -DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON || status=1
  app_standin_variant arm64-v8a 16384 "$key" -DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON || status=1
  summary+=("      app-standin in \"$BUILD/app standin\" with IPO (alignment of each LOAD segment):")
  for row in "${APP_VARIANTS[@]}"; do summary+=("        $row"); done
  local plain="$BUILD/app-arm64-v8a-21-c++_static/libfixtureapp.so"
  if [ -f "$plain" ] && [ "$(load_alignments "$plain")" = 0x1000 ]; then
    summary+=("      app-standin control: without ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES the arm64 app library is aligned to 0x1000, which the check above refuses")
  else
    summary+=("      app-standin control: FAILED (the plain arm64 app library is aligned to ${plain:+$(load_alignments "$plain" 2>/dev/null)})")
    status=1
  fi

  # The tools without the tests' packages.
  if bash "$ROOT/tests/tools-only.sh" "$ROOT" "$BUILD/tools-only"; then
    summary+=("      tools-only: rootchecker-seal and the jar without GoogleTest, nlohmann-json, Benchmark, pyelftools or JUnit, and with a linker that refuses the GNU options; seal and verify work")
  else
    summary+=("      tools-only: FAILED")
    status=1
  fi

  # What Gradle builds: the debug and release variants' build types. The
  # stack and vector-register tests and the key scan (test presets
  # host64-debug, host64-relwithdebinfo).
  local type
  for type in debug relwithdebinfo; do
    build "host64-$type" && tests "host64-$type" || status=1
  done
  # The blob guard's controls: a library whose guard runs no more before the
  # link, and one whose check takes any bytes, each fail the bad-files test
  # (guard.bad_files, which passes in the host builds' CTest).
  # Any rootchecker-seal serves (the test gives it --key-file): stage a's.
  local seal="$BUILD/host64/tools/seal/rootchecker-seal" control name edit file why out
  [ -x "$seal" ] || build host64 >/dev/null || status=1
  for control in "unhooked|/^add_dependencies(rootchecker rootchecker_blob_guard)$/d|cmake/BlobGuard.cmake|the build passed with bad blob files" \
      "no-text-rule|s/if (anyBytes) return null;/if (anyBytes == anyBytes) return null;/|cmake/BlobGuard.java|latin1.hex: no"; do
    IFS='|' read -r name edit file why <<<"$control"
    bad="$BUILD/guard-control-$name-source"
    library_copy "$bad" && sed -i "$edit" "$bad/$file"
    if cmp -s "$ROOT/$file" "$bad/$file"; then
      summary+=("      guard control $name: could not make the faulty library")
      status=1
    elif ! out=$(bash "$ROOT/tests/guard/guard_test.sh" bad-files "$bad" "$seal" "$BUILD/guard-control-$name" 2>&1) &&
      grep -qF -- "FAIL: " <<<"$out" && grep -F -- "FAIL: " <<<"$out" | grep -qF -- "$why"; then
      summary+=("      guard control $name: guard.bad_files fails: $(grep -F 'FAIL: ' <<<"$out" | cut -c1-80)")
    else
      tail -n 20 <<<"$out"
      summary+=("      guard control $name: FAILED (guard.bad_files did not fail for \"$why\")")
      status=1
    fi
    rm -rf "$bad" "$BUILD/guard-control-$name"
  done

  # The key copies of the builds that run tests, each read for its own key:
  # owner-only, as the original.
  local copies="$LOGS/key-copies.log"
  : >"$copies"
  for dir in "$BUILD"/*/; do
    dir=${dir%/}
    [ -f "$dir/app_key.hex" ] || continue
    key_copies "$dir" "$dir/app_key.hex" >>"$copies" || status=1
  done
  if [ -s "$copies" ] && ! grep -q '^FAIL' "$copies"; then
    summary+=("      key copies: $(grep -c '' "$copies") files in CI's test builds hold the key or its shares, each 600 (folders of key_shares.inc 700): $LOGS/key-copies.log")
  else
    grep '^FAIL' "$copies"
    summary+=("      key copies: FAILED, see $copies")
    status=1
  fi
  return $status
}
