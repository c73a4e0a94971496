# the library as the NDK builds it, four ABIs, against the NDK's stand-in; controls that must fail
#
# Stage l: all four ABIs at API 21 and 26 under c++_shared and c++_static,
# and Debug and RelWithDebInfo at API 21 (docs/android-standin.md).
#
# The library built as the NDK builds it, for every ABI, on a machine without
# an NDK (cmake/android-standin.toolchain.cmake says how close that is): the
# Android target, the NDK's flags, no C++ library headers, lld against stub
# bionic libraries. Then the loader check in its Android mode, the library
# checks and the key scan; and the controls, each of which must fail for its
# own reason: a C++ library header, an import off the list, an Android
# configure without a key.

# standin_build ABI API STL TYPE [SYSROOT]: the stand-in library as an app's
# module would build it, in its own folder (echoed); with SYSROOT, the
# stand-in sysroot another build made for the same ABI and level.
standin_build() {
  local abi=$1 api=$2 stl=$3 type=$4 sysroot=()
  local dir="$BUILD/android-standin-$abi-$api-$stl-$type"
  [ -z "${5:-}" ] || sysroot=(-DROOTCHECKER_STANDIN_SYSROOT="$5")
  echo "$dir"
  { cmake --preset "android-standin-$abi" -B "$dir" --fresh -DROOTCHECKER_KEY_FILE="$key" \
      -DANDROID_PLATFORM="$api" -DANDROID_STL="$stl" -DCMAKE_BUILD_TYPE="$type" "${sysroot[@]}" &&
    cmake --build "$dir" -j "$JOBS"; } >"$dir.log" 2>&1 || { cat "$dir.log" >&2; return 1; }
}

# standin_checks DIR TYPE SYSROOT KEY: the checks on the built library: the
# loader's, the hardening, the key scan, none of the C++ runtime inside, and
# no copy of the key in the build folder (an Android build runs no test).
standin_checks() {
  local dir=$1 type=$2 lib="$1/librootchecker.so" key=$4 runtime
  runtime=$(echo "$3"/usr/lib/*-android*)
  "$PYTHON" "$ROOT/tests/binary/check_android_loader.py" --android --lib "$lib" &&
    "$PYTHON" "$ROOT/tests/binary/check_library.py" --lib "$lib" \
      --compile-commands "$dir/compile_commands.json" --build-type "$type" &&
    "$PYTHON" "$ROOT/tests/binary/check_key_material.py" --lib "$lib" \
      --key-file "$key" --objdump llvm-objdump &&
    "$PYTHON" "$ROOT/tests/android/check_no_cxx_runtime.py" --lib "$lib" \
      --archive "$runtime/libc++_static.a" --archive "$runtime/libc++abi.a" \
      --archive "$runtime/libunwind.a" &&
    { key_copies "$dir" "$key" none >"$dir.key-copies.log" || { cat "$dir.key-copies.log"; false; }; }
}

# guard_blob KEY PASSWORD: a blob of PASSWORD under KEY's key, as hex. Two
# blocks: a wrong key passes the guard about once in 10^10.
guard_blob() {
  local iv
  iv=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  { printf '%s' "$iv"; printf '%s' "$2" |
      openssl enc -aes-128-cbc -K "$(tr -d ' \n' <"$1")" -iv "$iv" | od -An -v -tx1 | tr -d ' \n'; echo; }
}

# standin_guard DIR KEY: the blob guard (cmake/BlobGuard.cmake) in a built
# stand-in folder: a blob sealed under another key stops the build, naming
# it and this key's fingerprint; one under this key passes; the folder then
# holds no copy of the key. The list is emptied again afterwards.
standin_guard() {
  local dir=$1 key=$2 blobs="$BUILD/android-guard-blobs" fp out status=0
  rm -rf "$blobs" && mkdir -p "$blobs" || return 1
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$blobs/other.key"
  guard_blob "$key" 'sealed under the build key, two blocks' >"$blobs/good.hex" &&
    guard_blob "$blobs/other.key" 'sealed under another key, two blocks' >"$blobs/stale.hex" || return 1
  fp=$(printf 'librootchecker key fingerprint:%s' "$(tr -d ' \t\r\n' <"$key" | tr A-F a-f)" | sha256sum | cut -c1-16)
  cmake -DROOTCHECKER_BLOBS="$blobs/good.hex;$blobs/stale.hex" "$dir" >/dev/null || return 1
  if out=$(cmake --build "$dir" 2>&1); then
    echo "guard: a stale blob passed the stand-in build"; status=1
  elif ! grep -qF "1 of 2 blob file(s) in ROOTCHECKER_BLOBS do not open under this build's key (fingerprint $fp)" <<<"$out" ||
    ! grep -qF "  $blobs/stale.hex (read as hex): does not open" <<<"$out"; then
    echo "guard: the stand-in build failed, but not naming $blobs/stale.hex and fingerprint $fp:"
    tail -n 20 <<<"$out"; status=1
  elif ! cmake -DROOTCHECKER_BLOBS="$blobs/good.hex" "$dir" >/dev/null ||
    ! out=$(cmake --build "$dir" 2>&1) ||
    ! grep -qF "1 blob file(s) open under this build's key (fingerprint $fp)" <<<"$out"; then
    echo "guard: the stand-in build with a good blob:"; tail -n 20 <<<"$out"; status=1
  elif ! key_copies "$dir" "$key" none >"$dir.guard-key-copies.log"; then
    cat "$dir.guard-key-copies.log"; status=1
  fi
  cmake -UROOTCHECKER_BLOBS "$dir" >/dev/null || status=1
  return $status
}

stage_android() {
  local key="$BUILD/android-app.key" abi dir status=0 out api stl type build sysroot
  [ -s "$key" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$key"
  # Each ABI at API 21 and 26, with the module's C++ runtime chosen so that
  # each ABI and each level meets both; the fixture app's builds cover the
  # whole matrix.
  for build in "x86 21 c++_shared" "x86 26 c++_static" \
      "x86_64 21 c++_static" "x86_64 26 c++_shared" \
      "armeabi-v7a 21 c++_shared" "armeabi-v7a 26 c++_static" \
      "arm64-v8a 21 c++_static" "arm64-v8a 26 c++_shared"; do
    read -r abi api stl <<<"$build"
  if dir=$(standin_build "$abi" "$api" "$stl" Release) &&
      standin_checks "$dir" Release "$dir/android-standin-sysroot" "$key" &&
      expect_failure "$abi/$api/$stl: a C++ library header" "'cstring' file not found" \
        cmake --build "$dir" --target android_control_cxx_header &&
      expect_failure "$abi/$api/$stl: an import off the list" "undefined symbol: getenv" \
        cmake --build "$dir" --target android_control_import &&
      if [ "$api" -lt 23 ]; then
        expect_failure "$abi/$api: __register_atfork below API 23" "undefined symbol: __register_atfork" \
          cmake --build "$dir" --target android_control_atfork
      else
        # The same library, held to API 21: what shipping it to an older
        # minSdk would be.
        "$PYTHON" "$ROOT/tests/binary/check_android_loader.py" --android --api 21 \
          --expect-fail imports --lib "$dir/librootchecker.so"
      fi &&
      if [ "$stl" = c++_shared ]; then
        cmake --build "$dir" --target android_control_cxx_shared >/dev/null &&
          "$PYTHON" "$ROOT/tests/binary/check_android_loader.py" --android --expect-fail needed \
            --lib "$dir/tests/android/android_control_cxx_shared/librootchecker.so"
      else
        cmake --build "$dir" --target android_control_cxx_static >/dev/null &&
          "$PYTHON" "$ROOT/tests/android/check_no_cxx_runtime.py" --expect-fail \
            --lib "$dir/tests/android/android_control_cxx_static/librootchecker.so" \
            --archive "$(echo "$dir"/android-standin-sysroot/usr/lib/*-android*)/libc++_static.a" \
            --archive "$(echo "$dir"/android-standin-sysroot/usr/lib/*-android*)/libc++abi.a"
      fi; then
      summary+=("      android-standin $abi API $api $stl: checked (NEEDED $(needed_of "$dir/librootchecker.so")); the controls fail")
    else
      summary+=("      android-standin $abi API $api $stl: FAILED")
      status=1
    fi
  done
  # The blob guard in a cross build, in a folder built above.
  dir="$BUILD/android-standin-x86-21-c++_shared-Release"
  if standin_guard "$dir" "$key"; then
    summary+=("      android-standin guard: a blob under another key stops the x86 build, naming it and the key's fingerprint; one under the key passes; no key copy")
  else
    summary+=("      android-standin guard: FAILED")
    status=1
  fi
  # What Gradle ships and runs: the debug variant built Debug, the release
  # one RelWithDebInfo, as the API-21 builds above (and with their sysroot).
  for build in "x86 21 c++_shared" "x86_64 21 c++_static" \
      "armeabi-v7a 21 c++_shared" "arm64-v8a 21 c++_static"; do
    read -r abi api stl <<<"$build"
    for type in Debug RelWithDebInfo; do
      sysroot="$BUILD/android-standin-$abi-$api-$stl-Release/android-standin-sysroot"
      if dir=$(standin_build "$abi" "$api" "$stl" "$type" "$sysroot") &&
        standin_checks "$dir" "$type" "$sysroot" "$key"; then
        summary+=("      android-standin $abi API $api $stl $type: checked (NEEDED $(needed_of "$dir/librootchecker.so"))")
      else
        summary+=("      android-standin $abi API $api $stl $type: FAILED")
        status=1
      fi
    done
  done
  local control="$BUILD/android-key-control"
  rm -rf "$control"
  if expect_failure "an Android configure without a key" "No ROOTCHECKER_KEY or ROOTCHECKER_KEY_FILE given for an Android build" \
      cmake --preset android-standin-x86 -B "$control" &&
    out=$(cmake --preset android-standin-x86 -B "$control" -DROOTCHECKER_ALLOW_DEVELOPMENT_KEY=ON 2>&1) &&
    tr -s ' \n' '  ' <<<"$out" | grep -qF "building with the public development key"; then
    summary+=("      android key: a configure without one stops; with ROOTCHECKER_ALLOW_DEVELOPMENT_KEY=ON it warns and goes on")
  else
    summary+=("      android key: FAILED")
    status=1
  fi
  # What Gradle's Groovy passes for a missing property: the text null.
  rm -rf "$control"
  if expect_failure "an Android configure given ROOTCHECKER_KEY_FILE=null" \
      "ROOTCHECKER_KEY_FILE is 'null': no key file was given (Gradle passes null for a missing property)" \
      cmake --preset android-standin-x86 -B "$control" -DROOTCHECKER_KEY_FILE=null; then
    summary+=("      android key: ROOTCHECKER_KEY_FILE=null (Gradle's missing property) says no key file was given")
  else
    summary+=("      android key null: FAILED")
    status=1
  fi
  rm -rf "$control"
  # The NDK presets: without an NDK, configure stops with its message and
  # leaves nothing that trips the next try; with one (here a fake NDK whose
  # toolchain file is the stand-in), the same folder configures and builds.
  local ndk="$BUILD/fake-ndk" preset_dir="$BUILD/android-x86"
  rm -rf "$preset_dir" "$ndk"
  mkdir -p "$ndk/build/cmake"
  echo "include(\"$ROOT/cmake/android-standin.toolchain.cmake\")" >"$ndk/build/cmake/android.toolchain.cmake"
  if expect_failure "the NDK presets without an NDK" "Neither ANDROID_NDK_HOME nor ANDROID_NDK_ROOT is set" \
      env -u ANDROID_NDK_HOME -u ANDROID_NDK_ROOT cmake --preset android-x86 -DROOTCHECKER_KEY_FILE="$key" &&
    env -u ANDROID_NDK_HOME ANDROID_NDK_ROOT="$ndk" cmake --preset android-x86 -DROOTCHECKER_KEY_FILE="$key" >/dev/null &&
    cmake --build --preset android-x86 >/dev/null &&
    [ -f "$preset_dir/librootchecker.so" ]; then
    summary+=("      android-x86 preset: without an NDK it stops; then, through ANDROID_NDK_ROOT, it builds in the same folder")
  else
    summary+=("      android-x86 preset: FAILED")
    status=1
  fi
  rm -rf "$preset_dir" "$ndk"
  return $status
}
