#!/usr/bin/env bats
# rootchecker-seal --out as a user runs it, one behaviour a case. The tool is
# $SEAL_TOOL, run through $SEAL_TOOL_LAUNCHER (a cross build's emulator).

setup() {
  cd "$BATS_TEST_TMPDIR" || exit 1
  seal() { $SEAL_TOOL_LAUNCHER "$SEAL_TOOL" "$@"; }
  printf 'pw\n' >password
}

# The password a hex blob opens to, by the tool's verify.
opens_to() {
  printf '%s\n' "$1" | seal verify --show 2>/dev/null | tail -n 1
}

@test "a pipe whose reader comes before or after the tool opens it gets the blob" {
  mkfifo pipe
  seal seal --in password --out pipe 2>/dev/null &
  tool=$!
  blob=$(cat pipe)
  wait "$tool"
  [ "${#blob}" -eq 64 ]
  [ "$(opens_to "$blob")" = pw ]
}

@test "a new file takes the umask; a replaced one only its permission bits" {
  umask 077
  seal seal --in password --out new 2>/dev/null
  [ "$(stat -c %a new)" = 600 ]
  printf 'old\n' >old
  chmod 6755 old
  seal seal --in password --out old 2>/dev/null
  [ "$(stat -c %a old)" = 755 ]
  [ "$(opens_to "$(cat old)")" = pw ]
}

@test "a device is written as it is; a folder is refused and stays empty" {
  seal seal --in password --out /dev/null 2>/dev/null
  mkdir folder
  run seal seal --in password --out folder
  [ "$status" -eq 4 ]
  [[ "$output" == *"output file 'folder': is a directory"* ]]
  [ -z "$(ls -A folder)" ]
}

@test "a link to a pipe is followed once, and the pipe gets the blob" {
  mkfifo pipe
  ln -s pipe link
  seal seal --in password --out link 2>/dev/null &
  tool=$!
  blob=$(cat pipe)
  wait "$tool"
  [ -L link ]
  [ "$(opens_to "$blob")" = pw ]
}
