# the same librootchecker.so, unstripped and stripped, from a copy of the sources in other folders (reproducible builds)
#
# Stage n: F-Droid and other verifiers rebuild an app and compare it byte
# for byte, so the library must come out the same whatever folders its
# source and its build are in (docs/building.md, "Reproducible builds").
# Each case takes a library an earlier stage built (a: host64, Release; m:
# host64-debug, host64-relwithdebinfo, and the fixture app's library on the
# host with no build type and with the arm64-v8a stand-in at RelWithDebInfo;
# l: the arm64-v8a stand-in at API 21, c++_static, Release, Debug and
# RelWithDebInfo) and builds it again, the rootchecker target
# only, with the same preset, key and settings, from a copy of the sources
# at another path (build/ci/reproducible/source) into a folder of the same
# name under build/ci/reproducible. The copies build no tests and no tools,
# as in an app: what CI tested is what an app ships. The two libraries must
# be the same bytes as they are and after llvm-strip --strip-unneeded (what
# the Android Gradle plugin does to the libraries it packages). Where the
# earlier stage did not run, its folder is configured here and its library
# alone built. The copy and the second builds take about a minute on two
# cores.

# Where the copy of the sources and the second builds go.
REPRO="$BUILD/reproducible"

# repro_sources DIR: the working tree's sources (what git tracks or would
# add: not build/, not secrets/; outside a git checkout, all but build/)
# copied to DIR.
repro_sources() {
  rm -rf "$1" && mkdir -p "$1" || return 1
  if [ -e "$ROOT/.git" ]; then
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
      tar -C "$ROOT" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$1" -xf -
  else
    tar -C "$ROOT" --exclude=./build -cf - . | tar -C "$1" -xf -
  fi
}

# repro_build SOURCE FOLDERS NAME HOW [cmake args...]: the rootchecker
# target in FOLDERS/NAME, configured first where it has no cache: with the
# configure preset HOW, or, if HOW is app, as the fixture app (tests/app)
# with the library from SOURCE. @FOLDERS@ in an argument is FOLDERS,
# @SOURCE@ SOURCE.
repro_build() {
  local source=$1 folders=$2 dir="$2/$3" how=$4 args; shift 4
  args=("${@//@FOLDERS@/"$folders"}")
  args=("${args[@]//@SOURCE@/"$source"}")
  mkdir -p "$folders"
  {
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      if [ "$how" = app ]; then
        env -u CMAKE_BUILD_TYPE cmake -S "$source/tests/app" -B "$dir" -G Ninja \
          -DFIXTUREAPP_ROOTCHECKER_DIR="$source" "${args[@]}"
      else
        (cd "$source" && env -u CMAKE_BUILD_TYPE cmake --preset "$how" -B "$dir" "${args[@]}")
      fi
    fi &&
      cmake --build "$dir" --target rootchecker -j "$JOBS"
  } >"$dir.repro.log" 2>&1 || { tail -n 30 "$dir.repro.log"; return 1; }
}

build_id_of() {
  readelf -nW "$1" | sed -n 's/.*Build ID: *//p'
}

# folders_in LIB FOLDER...: the strings in LIB that name one of the
# FOLDERs, each once.
folders_in() {
  local lib=$1 patterns=() folder; shift
  for folder in "$@"; do patterns+=(-e "$folder"); done
  strings -a "$lib" | grep -F "${patterns[@]}" | sort -u | head -n 8 | sed 's/^/    /'
}

# repro_compare NAME LIB COPY FOLDER...: LIB and COPY the same bytes,
# unstripped and stripped; if not, their build IDs and the strings in each
# that name one of the FOLDERs (the sources' and the builds').
repro_compare() {
  local name=$1 lib=$2 copy=$3 status=0 kind a b; shift 3
  for kind in unstripped stripped; do
    a=$lib b=$copy
    if [ "$kind" = stripped ]; then
      a="$REPRO/$name.original.stripped" b="$REPRO/$name.copy.stripped"
      llvm-strip --strip-unneeded -o "$a" "$lib" && llvm-strip --strip-unneeded -o "$b" "$copy" ||
        return 1
    fi
    if cmp -s "$a" "$b"; then
      echo "$name: $kind: identical, $(stat -c %s "$a") bytes, build ID $(build_id_of "$a")"
      continue
    fi
    status=1
    echo "$name: $kind: DIFFERENT, $(stat -c %s "$a") and $(stat -c %s "$b") bytes," \
      "$(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes differ"
    echo "  build ID $(build_id_of "$a") (the original, $lib)"
    echo "  build ID $(build_id_of "$b") (the copy, $copy)"
    if [ "$kind" = unstripped ]; then
      echo "  the folders the original names:"
      folders_in "$a" "$@"
      echo "  the folders the copy names:"
      folders_in "$b" "$@"
    fi
  done
  return $status
}

# repro_case NAME LIBRARY HOW [cmake args...]: the library at LIBRARY in the
# earlier stage's build folder NAME ($BUILD/NAME), and the same from the
# copy of the sources in $REPRO/NAME, compared (repro_build says how they
# are configured).
repro_case() {
  local name=$1 library=$2 log="$REPRO/$1.compare.log" start compared=1; shift 2
  rm -rf "${REPRO:?}/$name" "$log"
  if repro_build "$ROOT" "$BUILD" "$name" "$@" &&
    start=$SECONDS &&
    repro_build "$REPRO/source" "$REPRO" "$name" "$@" \
      -DROOTCHECKER_BUILD_TESTS=OFF -DROOTCHECKER_BUILD_TOOLS=OFF &&
    REPRO_SECONDS=$((REPRO_SECONDS + SECONDS - start)) &&
    echo "$name: built again from the copy in $((SECONDS - start)) s"; then
    repro_compare "$name" "$BUILD/$name/$library" "$REPRO/$name/$library" \
      "$ROOT" "$BUILD/$name" "$REPRO/source" "$REPRO/$name" >"$log"
    compared=$?
    cat "$log"
  fi
  if [ $compared = 0 ]; then
    summary+=("      reproducible $name: the same library from the copy, unstripped and stripped (build ID $(build_id_of "$REPRO/$name/$library"))")
  else
    summary+=("      reproducible $name: FAILED, see $log")
    return 1
  fi
}

stage_reproducible() {
  local status=0 start=$SECONDS type sysroot=()
  REPRO_SECONDS=0
  mkdir -p "$REPRO" && repro_sources "$REPRO/source" || return 1
  REPRO_SECONDS=$((SECONDS - start))
  # Stage l's and stage m's keys, made as those stages make them where the
  # stage did not run.
  local android_key="$BUILD/android-app.key" app_key="$BUILD/app-app.key"
  [ -s "$android_key" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$android_key"
  [ -s "$app_key" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$app_key"
  # The host, g++ (the development key): Release, Debug, RelWithDebInfo.
  repro_case host64 librootchecker.so host64 || status=1
  for type in debug relwithdebinfo; do
    repro_case "host64-$type" librootchecker.so "host64-$type" || status=1
  done
  # The library as a guest in an app's build: on the host with no build
  # type, and as Gradle builds a release variant, RelWithDebInfo with the
  # stand-in and the module's own flags.
  repro_case app-host librootchecker/librootchecker.so app -DROOTCHECKER_KEY_FILE="$app_key" || status=1
  repro_case app-arm64-v8a-21-c++_static librootchecker/librootchecker.so app \
    -DCMAKE_TOOLCHAIN_FILE=@SOURCE@/cmake/android-standin.toolchain.cmake \
    -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-21 -DANDROID_STL=c++_static \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOTCHECKER_KEY_FILE="$app_key" \
    -DCMAKE_CXX_FLAGS=-DFIXTUREAPP_CPPFLAGS=1 -DCMAKE_C_FLAGS=-DFIXTUREAPP_CFLAGS=1 || status=1
  # Android, clang through the stand-in; Debug and RelWithDebInfo with the
  # Release build's stand-in sysroot, as stage l builds them.
  for type in Release Debug RelWithDebInfo; do
    repro_case "android-standin-arm64-v8a-21-c++_static-$type" librootchecker.so \
      android-standin-arm64-v8a -DROOTCHECKER_KEY_FILE="$android_key" \
      -DANDROID_PLATFORM=21 -DANDROID_STL=c++_static -DCMAKE_BUILD_TYPE="$type" "${sysroot[@]}" ||
      status=1
    sysroot=(-DROOTCHECKER_STANDIN_SYSROOT="@FOLDERS@/android-standin-arm64-v8a-21-c++_static-Release/android-standin-sysroot")
  done
  echo "reproducible: the copy of the sources and the second builds took $REPRO_SECONDS s, the stage $((SECONDS - start)) s"
  summary+=("      reproducible: the copy of the sources and the second builds took $REPRO_SECONDS s")
  return $status
}
