#!/usr/bin/env bats
# rootchecker-seal's key file and the key it names: checked before the
# password is read, and its fingerprint on standard error. The tool is
# $SEAL_TOOL, run through $SEAL_TOOL_LAUNCHER (a cross build's emulator);
# $SEAL_KEY_HEX_FILE, when set, holds the build's key.

setup() {
  cd "$BATS_TEST_TMPDIR" || exit 1
  seal() { $SEAL_TOOL_LAUNCHER "$SEAL_TOOL" "$@"; }
  printf 'pw\n' >password
  key=$(openssl rand -hex 16)
  (umask 077 && printf '  %s \n' "$(printf '%s' "$key" | tr a-f A-F)" >key)
}

# The fingerprint as defined: SHA-256 of the label and the key in lowercase
# hex, its first 16 hex digits; computed here by sha256sum.
fingerprint_of() {
  printf 'librootchecker key fingerprint:%s' "$1" | sha256sum | cut -c1-16
}

@test "seal and verify print the key file's fingerprint, as sha256sum computes it" {
  want=$(fingerprint_of "$key")
  [ ${#want} -eq 16 ]
  seal seal --key-file key --in password --out blob 2>err
  grep -qxF "rootchecker-seal: key fingerprint: $want (key file 'key')" err
  seal verify --key-file key --in blob 2>err >/dev/null
  grep -qxF "rootchecker-seal: key fingerprint: $want (key file 'key')" err
  # Another key, another fingerprint.
  openssl rand -hex 16 >other
  chmod 600 other
  seal verify --key-file other --in blob 2>err >/dev/null || true
  ! grep -qF "$want" err
}

@test "the build's key is named for what it is, with the build's key's fingerprint" {
  [ -r "${SEAL_KEY_HEX_FILE:-}" ] || skip "the build's key is not known here"
  build_key=$(tr -d ' \t\r\n' <"$SEAL_KEY_HEX_FILE" | tr A-F a-f)
  want=$(fingerprint_of "$build_key")
  # The public development key, as cmake/KeyShares.cmake holds it.
  dev_key=$(sed -n 's/^set(_dev_key "\([0-9a-f]*\)")$/\1/p' "$BATS_TEST_DIRNAME/../../../../cmake/KeyShares.cmake")
  [ ${#dev_key} -eq 32 ]
  if [ "$build_key" = "$dev_key" ]; then
    name="the public development key this tool was built with"
  else
    name="the app key this tool was built with"
  fi
  seal seal --in password --out blob 2>err
  grep -qxF "rootchecker-seal: key fingerprint: $want ($name)" err
  seal verify --in blob >out 2>err
  grep -qxF "rootchecker-seal: key fingerprint: $want ($name)" err
  grep -qF "opens with $name (fingerprint $want): " out
  ! grep -q "built-in" err out
}

@test "a key file that is a pipe is refused at once, before the password is read" {
  mkfifo pipe
  # Nobody writes the pipe: a tool that opened it for reading would wait.
  run timeout 60 sh -c '"$@" seal --key-file pipe; echo "exit $?"; cat' sh \
    $SEAL_TOOL_LAUNCHER "$SEAL_TOOL" <password
  [[ "$output" == *"key file 'pipe': not a regular file (a pipe)"* ]]
  [[ "$output" == *"exit 4"* ]]
  # The password is still in the pipe: it was never read.
  [ "${lines[-1]}" = pw ]
  run seal verify --key-file /dev/null --in password
  [ "$status" -eq 4 ]
  [[ "$output" == *"key file '/dev/null': not a regular file (a device)"* ]]
}

@test "a key file others may read gets a warning; an owner-only one none" {
  seal seal --key-file key --in password --out blob 2>err
  ! grep -q warning err
  for mode in 640 604 644; do
    chmod "$mode" key
    seal seal --key-file key --in password --out blob 2>err
    grep -qF "warning: key file 'key' may be read by others (mode 0$mode)" err
  done
}

@test "an --out folder the user cannot write is refused before the password is read" {
  mkdir folder
  chmod 555 folder
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    # Root writes any folder: the tool runs as nobody, who may pass through
    # the test's folders.
    command -v setpriv >/dev/null || skip "root, and no setpriv to run as another user"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    dir=$BATS_TEST_TMPDIR
    while [ "$dir" != / ]; do chmod o+x "$dir"; dir=$(dirname "$dir"); done
    chmod o+r password
  fi
  run sh -c '"$@" seal --out folder/blob; echo "exit $?"; cat' sh \
    "${as_user[@]}" $SEAL_TOOL_LAUNCHER "$SEAL_TOOL" <password
  [[ "$output" == *"output file 'folder/blob': cannot create a file in 'folder/': Permission denied"* ]]
  [[ "$output" == *"exit 4"* ]]
  [ "${lines[-1]}" = pw ]
  [ -z "$(ls -A folder)" ]
}
