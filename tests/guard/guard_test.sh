#!/usr/bin/env bash
# The blob guard (cmake/BlobGuard.cmake) in an app's build: a fake app whose
# CMakeLists.txt adds the library, its key and blob files given relative to
# the app's folder, configured from elsewhere.
#
#   guard_test.sh rotation LIBRARY SEAL JVM HOST_JAR DEMO_JAR WORK
#     key A, blobs sealed in every format, build; key B in place (the docs'
#     "A leaked key" steps), the build stops and names each blob; each sealed
#     again with the command it printed, the build passes, and the library it
#     made opens each blob in a real JVM.
#   guard_test.sh bad-files LIBRARY SEAL WORK
#     a table of files that must each stop the build for their own reason,
#     beside files that must pass.
#
# SEAL is a rootchecker-seal (any key: --key-file is given). Neither a key,
# a share nor a password may appear in the output or the build folder, but
# in the owner-only key_shares.inc.
set -euo pipefail
export LC_ALL=C  # passwords of any bytes in grep's patterns
mode=$1 library=$2 seal=$3
shift 3
if [ "$mode" = rotation ]; then
  jvm=$1 host_jar=$2 demo_jar=$3 work=$4
else
  work=$1
fi
app="$work/app" build="$work/build"
rm -rf "$work" && mkdir -p "$app/blobs" "$work/elsewhere" && cd "$app"

fail() { echo "FAIL: $*"; exit 1; }
hex_of() { od -An -v -tx1 | tr -d ' \n'; }
make_key() {
  (umask 077 && mkdir -p secrets && { [ -s secrets/app_key.hex ] || openssl rand -hex 16 > secrets/app_key.hex; })
}
fingerprint_of() {
  printf 'librootchecker key fingerprint:%s' "$(tr -d ' \t\r\n' <"$1" | tr A-F a-f)" | sha256sum | cut -c1-16
}
# The key's secrets as contiguous hex: the key, and both shares
# (cmake/KeyShares.cmake: a = SHA-256 of "librootchecker key share a:" and
# the key, b = key XOR a).
secrets_of() {
  local key a b="" i
  key=$(tr -d ' \t\r\n' <"$1" | tr A-F a-f)
  a=$(printf 'librootchecker key share a:%s' "$key" | sha256sum | cut -c1-32)
  for i in $(seq 0 2 30); do b+=$(printf '%02x' $((0x${key:i:2} ^ 0x${a:i:2}))); done
  printf '%s\n' "$key" "$a" "$b"
}
# no_secrets WHAT TEXT_FILE KEY_FILE PASSWORDS...: neither the output nor any
# file of the build folder (but key_shares.inc) holds the key, a share or a
# password.
no_secrets() {
  local what=$1 out=$2 key=$3 s found; shift 3
  while IFS= read -r s; do
    [ -n "$s" ] || continue
    if grep -qF -- "$s" "$out"; then fail "$what: the output holds a secret"; fi
    found=$(grep -rlF --exclude=key_shares.inc -- "$s" "$build" || true)
    [ -z "$found" ] || fail "$what: $found holds a secret"
  done < <(secrets_of "$key"; printf '%s\n' "$@")
}

cat >CMakeLists.txt <<EOF
cmake_minimum_required(VERSION 3.22)
project(guardapp LANGUAGES CXX)
add_subdirectory("$library" librootchecker)
EOF
make_key
# configure BLOBS ANY_BYTES: from a folder where the relative paths lead nowhere.
configure() {
  (cd "$work/elsewhere" && cmake -S "$app" -B "$build" -G Ninja \
    -DROOTCHECKER_KEY_FILE=secrets/app_key.hex -DROOTCHECKER_BLOBS="$1" \
    -DROOTCHECKER_BLOBS_ANY_BYTES="$2") >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the configure failed"; }
}
# Builds, the output in $work/$1.log; returns the build's status.
build_app() { cmake --build "$build" -j 2 >"$work/$1.log" 2>&1; }
# joined LOG: the log with CMake's and the guard's lines as one text.
joined() { tr -s ' \n' '  ' <"$1"; }

# source_file FILE FORMAT LITERAL: a class of its own that holds the literal
# the tool printed, pasted.
source_file() {
  case $2 in
    java) { echo 'final class PasswordBlob {'; printf '  static final byte[] BLOB = '
            printf '%s\n' "$3" | sed '$ s/}$/};/'; echo '}'; } >"$1" ;;
    kotlin) { echo 'object PasswordBlob {'; printf '    val BLOB = '
              printf '%s\n' "$3"; echo '}'; } >"$1" ;;
  esac
}
# seal_file FILE FORMAT PASSWORD [KEY_FILE]: FILE sealed as the app keeps it.
seal_file() {
  local file=$1 format=$2 password=$3 key=${4:-secrets/app_key.hex}
  case $format in
    java | kotlin)
      source_file "$file" "$format" "$(printf '%s' "$password" |
        "$seal" seal --key-file "$key" --keep-newline --format "$format" 2>/dev/null)" ;;
    *) printf '%s' "$password" | "$seal" seal --key-file "$key" --keep-newline --format "$format" --out "$file" 2>/dev/null ;;
  esac
}

if [ "$mode" = bad-files ]; then
  other="$work/other.key"
  openssl rand -hex 16 >"$other"
  # file | how it is made | the reason the build must give ("" passes)
  cases=(
    "blobs/notes.txt|text|not a blob: 18 bytes"
    "blobs/empty.hex|empty|not a blob: 0 bytes"
    "blobs/iv-only.hex|iv|not a blob: 16 bytes"
    "blobs/forty.b64|forty|not a blob: 40 bytes"
    "blobs/other-key.hex|other|does not open:"
    "blobs/last-byte-only.hex|lastbyte|does not open: its padding is not PKCS#7"
    "blobs/latin1.hex|latin1|opens to bytes that are not UTF-8 text (sealed under another key?). If it holds bytes on purpose, list it in ROOTCHECKER_BLOBS_ANY_BYTES as well"
    "blobs/nul.hex|nul|opens to bytes with a NUL in them"
    "blobs/Two.java|twojava|holds 2 java byte array literals, not one"
    "blobs/bytes-opted-out.hex|latin1|"
    "blobs/good.hex|good|"
    "blobs/Good.kt|goodkt|"
  )
  list="" any_bytes="blobs/bytes-opted-out.hex"
  for row in "${cases[@]}"; do
    IFS='|' read -r file how reason <<<"$row"
    case $how in
      text) echo 'not a blob at all' >"$file" ;;
      empty) : >"$file" ;;
      iv) { openssl rand 16 | hex_of; echo; } >"$file" ;;
      forty) { openssl rand 40 | base64 -w0; echo; } >"$file" ;;
      # Two blocks: a wrong key passes PKCS#7 and UTF-8 about once in 10^10.
      other) seal_file "$file" hex 'sealed under another key, two blocks' "$other" ;;
      # A last byte the library takes (2) before a byte that is not 2.
      lastbyte)
        iv=$(openssl rand 16 | hex_of)
        { printf '%s' "$iv"; printf 'fourteen bytes\007\002' |
            openssl enc -aes-128-cbc -nopad -K "$(cat secrets/app_key.hex)" -iv "$iv" | hex_of; echo; } >"$file" ;;
      latin1) seal_file "$file" hex "$(printf 'gr\374\337e')" ;;
      nul) printf 'a\000b' >"$work/nul.in"
           "$seal" seal --key-file secrets/app_key.hex --keep-newline --in "$work/nul.in" --out "$file" 2>/dev/null ;;
      twojava) { seal_file "$work/one.java" java one; cat "$work/one.java"; sed 's/PasswordBlob/Other/' "$work/one.java"; } >"$file" ;;
      good) seal_file "$file" hex 'pw-good-Ud8' ;;
      goodkt) seal_file "$file" kotlin 'pw-good-kt-Zp4' ;;
    esac
    list+="${list:+;}$file"
  done
  configure "$list" "$any_bytes"
  if build_app bad; then cat "$work/bad.log"; fail "the build passed with bad blob files"; fi
  text=$(joined "$work/bad.log")
  named=0
  for row in "${cases[@]}"; do
    IFS='|' read -r file how reason <<<"$row"
    if [ -z "$reason" ]; then
      ! grep -qF "$app/$file" <<<"$(grep -v '^cd \|^FAILED' "$work/bad.log")" || fail "$file should pass, but is named"
      echo "ok: $file passes"
      continue
    fi
    named=$((named + 1))
    case $how in
      # One time in 256 another key's padding holds; then the UTF-8 or NUL rule stops it.
      other) grep -qE -- "$app/$file \(read as hex\): (does not open|opens to bytes)" "$work/bad.log" ||
               fail "$file: not named as a blob that does not open" ;;
      *) grep -qF -- "$app/$file" <<<"$text" && grep -qF -- "$reason" <<<"$text" &&
           grep -F -- "$app/$file" "$work/bad.log" | grep -v '^cd ' | grep -qF -- "$(cut -c1-30 <<<"$reason")" ||
           fail "$file: no \"$reason\" for it in the output:$(echo; cat "$work/bad.log")" ;;
    esac
    echo "ok: $file stops the build: ${reason:-does not open}"
  done
  grep -qF "rootchecker: $named of ${#cases[@]} blob file(s) in ROOTCHECKER_BLOBS do not open" "$work/bad.log" ||
    fail "no count \"$named of ${#cases[@]}\" in the output"
  no_secrets "bad files" "$work/bad.log" secrets/app_key.hex 'pw-good-Ud8' 'pw-good-kt-Zp4'
  echo "ok: no key, share or password in the output or the build folder"
  exit 0
fi

# --- rotation ---------------------------------------------------------------
# file | format | password
blobs=(
  "blobs/password.hex|hex|pw-hex-Qz81mv"
  "blobs/password.b64|base64|pw-b64-grüße-Wk3"
  "blobs/password.bin|raw|pw-raw-7Tj"
  "src/PasswordBlob.java|java|pw-java-Hn52Lq"
  "src/PasswordBlob.kt|kotlin|pw-kotlin-längeres-Rx09Bd"
  "blobs/bytes.hex|hex|$(printf 'pw-bytes-\377\376Vy4')"
)
mkdir -p src
list="" passwords=()
for row in "${blobs[@]}"; do
  IFS='|' read -r file format password <<<"$row"
  seal_file "$file" "$format" "$password"
  list+="${list:+;}$file"
  passwords+=("$password")
done
configure "$list" blobs/bytes.hex
grep -qxF -- "-- rootchecker: ${#blobs[@]} blob file(s) in ROOTCHECKER_BLOBS, checked against this key on every build" \
  "$work/configure.log" || fail "the configure does not say that it checks ${#blobs[@]} files"
fp_a=$(fingerprint_of secrets/app_key.hex)
build_app key-a || { cat "$work/key-a.log"; fail "key A: the build failed"; }
grep -qF "rootchecker: ${#blobs[@]} blob file(s) open under this build's key (fingerprint $fp_a)" "$work/key-a.log" ||
  fail "key A: no pass line:$(echo; cat "$work/key-a.log")"
echo "ok: key A: the build checks ${#blobs[@]} blob files and passes"

# The docs' steps: the old key out of the way, a new one made in its place.
mv secrets/app_key.hex secrets/app_key.leaked.hex
make_key
fp_b=$(fingerprint_of secrets/app_key.hex)
[ "$fp_a" != "$fp_b" ] || fail "the two keys are one"
if build_app key-b; then cat "$work/key-b.log"; fail "key B: the build passed with blobs sealed under key A"; fi
out="$work/key-b.log"
grep -qF "rootchecker: ${#blobs[@]} of ${#blobs[@]} blob file(s) in ROOTCHECKER_BLOBS do not open under this build's key (fingerprint $fp_b)" "$out" ||
  fail "key B: the message does not name fingerprint $fp_b and all ${#blobs[@]} files:$(echo; cat "$out")"
[ ! -e "$build/librootchecker/librootchecker.so" ] || [ "$build/librootchecker/librootchecker.so" -ot secrets/app_key.hex ] ||
  fail "key B: a library was linked although the check failed"
for row in "${blobs[@]}"; do
  IFS='|' read -r file format password <<<"$row"
  grep -qF "  $app/$file (read as $format): " "$out" || fail "key B: $file is not named, read as $format"
done
echo "ok: key B: the build stops and names each of the ${#blobs[@]} blob files and fingerprint $fp_b"
no_secrets "key B" "$out" secrets/app_key.hex "${passwords[@]}"
no_secrets "key B (the old key)" "$out" secrets/app_key.leaked.hex
echo "ok: no key, share or password in the output or the build folder"

# What it printed: the tool's build under this key, then one line a blob.
grep -v '^cd ' "$out" | grep -E '^  [^ ]*cmake (-S|--build) ' | sed 's/^  //' >"$work/route.sh"
[ "$(wc -l <"$work/route.sh")" = 2 ] || fail "no two lines that build the tool:$(echo; cat "$out")"
(cd "$work/elsewhere" && bash -e "$work/route.sh") >"$work/route.log" 2>&1 ||
  { cat "$work/route.log"; fail "the printed commands do not build the tool"; }
for row in "${blobs[@]}"; do
  IFS='|' read -r file format password <<<"$row"
  line=$(grep -v '^cd ' "$out" | grep -F " seal " | grep -F -- "$app/$file" | sed 's/^  //') ||
    fail "no command that seals $file again"
  case $format in
    java | kotlin)
      # The printed array, pasted over the one in the file.
      literal=$(cd "$work/elsewhere" && printf '%s' "$password" | bash -c "$line" 2>"$work/seal.err") ||
        { cat "$work/seal.err"; fail "$line"; }
      source_file "$file" "$format" "$literal" ;;
    *) (cd "$work/elsewhere" && printf '%s' "$password" | bash -c "$line") 2>"$work/seal.err" ||
         { cat "$work/seal.err"; fail "$line"; } ;;
  esac
  grep -qF "key fingerprint: $fp_b" "$work/seal.err" || fail "the printed tool does not seal under key B: $(cat "$work/seal.err")"
done
echo "ok: each blob sealed again with the printed commands, by a tool under fingerprint $fp_b"
build_app resealed || { cat "$work/resealed.log"; fail "after sealing again, the build still fails"; }
grep -qF "rootchecker: ${#blobs[@]} blob file(s) open under this build's key (fingerprint $fp_b)" "$work/resealed.log" ||
  fail "after sealing again: no pass line"
echo "ok: after sealing again, the build passes"

# The app's library opens every blob in a real JVM, to the password.
for row in "${blobs[@]}"; do
  IFS='|' read -r file format password <<<"$row"
  case $format in
    hex) blob=$(tr -d ' \n' <"$file") ;;
    base64) blob=$(base64 -d <"$file" | hex_of) ;;
    raw) blob=$(hex_of <"$file") ;;
    *) blob=$(grep -o '0x[0-9a-f][0-9a-f]' "$file" | sed 's/0x//' | tr -d '\n') ;;
  esac
  got=$("$jvm" -Xcheck:jni -Djava.library.path="$build/librootchecker" -cp "$host_jar:$demo_jar" \
    com.torvanelk.pemblisk.demo.RootCheckerDemo --blob "$blob" 2>&1) || true
  want="hex $(printf '%s' "$password" | hex_of)"
  grep -q '^password (' <<<"$got" && [ "$(grep '^password (' <<<"$got" | sed 's/.*" hex /hex /')" = "$want" ] ||
    fail "$file: the app's library in the JVM gives:$(echo; cat <<<"$got")"
  ! grep -q WARNING <<<"$got" || fail "$file: -Xcheck:jni: $got"
done
echo "ok: the app's library opens each of the ${#blobs[@]} blobs in the JVM to its password"
