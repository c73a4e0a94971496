#!/usr/bin/env bash
# The configure's messages when it has no key, or a key file it cannot read:
# each says what is wrong and what to do next (how to make a key, where Gradle
# takes it from, which folder a relative path was taken against, why the file
# cannot be read), and the advice, followed, configures.
#   key_messages.sh CMAKE SOURCE_DIR WORKDIR
set -uo pipefail
cmake=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work/app" || exit 1
# The library alone: the fewest packages, the quickest configure.
base=(-G Ninja -DROOTCHECKER_BUILD_TESTS=OFF -DROOTCHECKER_BUILD_TOOLS=OFF)
android=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/android-standin.toolchain.cmake"
  -DANDROID_ABI=x86 -DANDROID_STL=none)
# The command the README and docs/adding-to-an-app.md give to make the key.
make_key=$(grep -m1 -F '(umask 077 && mkdir -p secrets' "$source/README.md" | sed 's/^ *//')
[ -n "$make_key" ] || { echo "FAIL: README.md: no line that makes the key"; exit 1; }
failures=0

# configure WANT NAME [as USER] ARGS...: a configure of a new folder, run in
# the fake app's root; WANT is ok or fail.
configure() {
  local want=$1 name=$2; shift 2
  local run=()
  if [ "$1" = as ]; then run=(setpriv --reuid="$2" --regid="$2" --clear-groups); shift 2; fi
  rm -rf "$work/build"
  (cd "$work/app" && "${run[@]}" "$cmake" -S "$source" -B "$work/build" "$@") >"$work/out" 2>&1
  local status=$?
  if { [ "$want" = ok ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; }; then
    echo "FAIL: $name: configure exits $status, want $want:"; cat "$work/out"
    failures=$((failures + 1)); return 1
  fi
}

# says NAME TEXT...: the last configure's output holds every TEXT (its lines
# joined and their indents squeezed, as CMake wraps and indents a message;
# commands are matched as printed, on their own line).
says() {
  local name=$1 text; shift
  local out; out=$(tr -s ' \n' ' ' <"$work/out")
  for text in "$@"; do
    if [[ "$out" != *"$text"* ]] && ! grep -qF -- "$text" "$work/out"; then
      echo "FAIL: $name: no \"$text\" in:"; cat "$work/out"
      failures=$((failures + 1)); return 1
    fi
  done
  echo "ok: $name"
}

# An Android build without a key: how to make one, and where the Gradle
# snippets read it; then the key made as it says, named as it says.
# The stand-in needs clang, llvm-ar and Android's jni.h (scripts/setup.sh
# without --host): where its toolchain stops first, these cases cannot run.
configure fail "android, no key" "${base[@]}" "${android[@]}"
if ! grep -q 'KeyShares.cmake' "$work/out" && grep -q 'run scripts/setup.sh' "$work/out"; then
  echo "skip: android: the stand-in toolchain cannot configure here:"
  grep -m1 -A2 'CMake Error' "$work/out"
  (cd "$work/app" && sh -c "$make_key") || { echo "FAIL: the key command"; failures=$((failures + 1)); }
else
  says "android, no key: how to make a key and where Gradle reads it" \
    "No ROOTCHECKER_KEY or ROOTCHECKER_KEY_FILE given for an Android build" \
    "$make_key" "rootchecker.keyFile=secrets/app_key.hex in the app's local.properties" \
    "the environment variable ROOTCHECKER_KEY_FILE" "-DROOTCHECKER_ALLOW_DEVELOPMENT_KEY=ON"
  (cd "$work/app" && sh -c "$make_key") || { echo "FAIL: the key command"; failures=$((failures + 1)); }
  configure ok "android, the key made as the message says" "${base[@]}" "${android[@]}" \
      -DROOTCHECKER_KEY_FILE="$work/app/secrets/app_key.hex" &&
    says "android, the key made as the message says" "(from $work/app/secrets/app_key.hex)"
  configure fail "android, ROOTCHECKER_KEY_FILE=null" "${base[@]}" "${android[@]}" -DROOTCHECKER_KEY_FILE=null &&
    says "android, ROOTCHECKER_KEY_FILE=null: how to make a key" \
      "ROOTCHECKER_KEY_FILE is 'null': no key file was given" "$make_key" "rootchecker.keyFile"
fi

# A relative path that leads nowhere: taken against the top-level source
# folder, not the app's root where CMake runs; the same on a configure of
# the same folder with no -D; the advice, followed, configures.
rel=secrets/app_key.hex
[ ! -e "$source/$rel" ] || { echo "FAIL: $source/$rel exists: the case needs a path that leads nowhere"; exit 1; }
configure fail "a relative path" "${base[@]}" -DROOTCHECKER_KEY_FILE="$rel" &&
  says "a relative path: the folder it was taken against, and why" \
    "cannot read $source/$rel: No such file or directory" \
    "'$rel', is relative: it was taken against the top-level source folder (CMAKE_SOURCE_DIR, $source)" \
    "-DROOTCHECKER_KEY_FILE=\"\$PWD/$rel\""
(cd "$work/app" && "$cmake" "$work/build") >"$work/out" 2>&1
says "a relative path, the folder configured again" "'$rel', is relative" "No such file or directory"
configure ok "the absolute path, as the message says" "${base[@]}" -DROOTCHECKER_KEY_FILE="$work/app/$rel" &&
  says "the absolute path, as the message says" "(from $work/app/$rel)"

# Why a path cannot be read, as the system says it.
touch "$work/file"
ln -s "$work/gone" "$work/dangling"
configure fail "a folder" "${base[@]}" -DROOTCHECKER_KEY_FILE="$work/app" &&
  says "a folder" "cannot read $work/app: Is a directory" "-DROOTCHECKER_KEY_FILE=$work/app/app_key.hex"
configure fail "below a file" "${base[@]}" -DROOTCHECKER_KEY_FILE="$work/file/app_key.hex" &&
  says "below a file" "cannot read $work/file/app_key.hex: Not a directory ($work/file is a file)"
configure fail "a dangling link" "${base[@]}" -DROOTCHECKER_KEY_FILE="$work/dangling" &&
  says "a dangling link" "cannot read $work/dangling: No such file or directory ($work/dangling is a link to $work/gone, which is not there)"

# Permission denied needs a user the mode stops: this one, or as root
# another (setpriv), who may read the source and write the build folder.
user=()
if [ "$(id -u)" -ne 0 ]; then
  :
elif command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups \
    sh -c 'test -r "$1/CMakeLists.txt" && test -x "$2"' sh "$source" "$work"; then
  user=(as 65534)
  chown 65534:65534 "$work" "$work/app"
else
  echo "skip: permission denied: running as root with no user to drop to"
  user=(skip)
fi
if [ "${user[0]:-}" != skip ]; then
  # Owned by the user running this script, who is not the one configuring
  # as root; mode 000 stops either.
  (umask 077 && echo 0123456789abcdef0123456789abcdef >"$work/app/key" && mkdir "$work/app/shut")
  chmod 000 "$work/app/key" "$work/app/shut"
  configure fail "a file that may not be read" "${user[@]}" "${base[@]}" -DROOTCHECKER_KEY_FILE="$work/app/key" &&
    says "a file that may not be read" "cannot read $work/app/key: Permission denied." \
      "Run the build as the key file's owner"
  configure fail "a folder that may not be entered" "${user[@]}" "${base[@]}" \
      -DROOTCHECKER_KEY_FILE="$work/app/shut/key" &&
    says "a folder that may not be entered" \
      "cannot read $work/app/shut/key: Permission denied ($work/app/shut cannot be entered)"
  chmod 700 "$work/app/shut"
fi
rm -rf "$work"
[ $failures -eq 0 ]
