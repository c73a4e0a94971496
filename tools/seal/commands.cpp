// rootchecker-seal: turns a password into the blob that librootchecker opens
// (16-byte IV, then AES-128-CBC ciphertext of the PKCS#7-padded password), and
// checks a blob with the library's own decrypter. Encryption is OpenSSL's;
// the library itself has none. This file: the options and the two commands.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "native/password_decrypter.h"
#include "native/secret_bytes.h"
#include "platform/secure_wipe.h"
#include "tools/seal/codecs.h"
#include "tools/seal/output.h"
#include "tools/seal/process.h"
#include "tools/seal/terminal.h"
#include "tools/seal/tool.h"

namespace seal {
namespace {

// Printed whole by main when --help or -h appears anywhere, or help is the first argument. This
// happens before any option is parsed, so help wins over a bad option given beside it.
const char kUsage[] =
    R"(usage: rootchecker-seal seal   [--key-file F] [--in F] [--out F] [--format FMT] [--keep-newline] [--allow-empty] [--no-confirm]
       rootchecker-seal verify [--key-file F] [--in F] [--format FMT] [--show]
       rootchecker-seal --help

seal    Reads a password and writes the blob that librootchecker's nativeDecrypt
        turns back into it: a fresh random 16-byte IV (OpenSSL's RAND_bytes),
        then the password, padded as PKCS#7, encrypted with AES-128-CBC. Every
        blob is opened again with the library's own decrypter before it is
        written. An empty password is an error unless --allow-empty is given.
verify  Reads a blob and opens it with the library's own decrypter, then checks
        the whole PKCS#7 padding, as seal writes it (the library reads only
        its last byte). Prints the blob's, password's and padding's lengths;
        the password itself only with --show (on the next line, byte for
        byte, then a newline).
        The blob format has no integrity tag, so no check can prove that
        the key is right or the blob undamaged: a wrong key passes about 1
        time in 256 (the library alone returns bytes 1 time in 16), and a
        changed IV or a blob cut at the front changes the password but not
        the padding. Compare the password (--show) when it matters.
        What openssl enc writes without the IV in front is refused where
        it shows: a blob that starts with "Salted__" (exit 9) or one of 16
        bytes, a single block (exit 1); the message says so.

The password (seal) and the blob (verify) are read from standard input
("-"), or from the file given by --in.
The password is never taken from the command line, where other users of the
machine could read it in the process list. On a terminal, seal asks for it
with echo off and reads one line, then asks again ("Again: ") and refuses
two lines that differ (exit 2; --no-confirm asks once); echo comes back on
every way out, Ctrl-C and every signal that ends the tool included. Ctrl-Z
puts the terminal back before the tool stops; when it goes on (fg), echo
goes off again and the prompt is written again. A terminal passes at most
4095 characters in a line and drops the rest: a password line that long is
refused (exit 4; give it with --in or a pipe). On a terminal, verify asks
for the blob ("Blob (hex; end with an empty line or Ctrl-D): ") and reads
lines up to an empty line or Ctrl-D, so a blob wrapped over several lines is
read whole. A terminal
passes at most 4095 characters in a line: a line that long is refused (give
such a blob with --in or a pipe). A raw blob is not read from a terminal.

Line ends: every line end ("\n" or "\r\n") at the end of the password's
input (the terminal, standard input or --in) is dropped, so `echo secret |
rootchecker-seal seal` seals "secret", and so do "secret\n\n" and
"secret\r\n"; a "\r" that ends no "\r\n" stays ("secret\r"). --keep-newline
seals the input byte for byte. Without it, a password that starts with a
byte order mark (UTF-8's EF BB BF, UTF-16's FF FE or FE FF: an editor's
"UTF-8 with BOM" or "Unicode") is refused (exit 2), as the README's recipes
refuse it.

The key file is opened and checked (a regular file; a warning on standard
error if others may read it) before anything else, but read (or the key
built from the library's shares) only once the password has been read. No
core dump is written while the tool runs. seal and verify print the key's
fingerprint on standard error ("key fingerprint: 0123456789abcdef"): the
first 16 hex digits of SHA-256 of "librootchecker key fingerprint:" and the
key in 32 lowercase hex digits, as the build's configure prints it, so
that a tool from an older build, under another key, shows.

Limits: a blob of at most 1 MiB (1048576 bytes), in seal and verify alike;
so a password of at most 1048559 bytes.

The default key is the library's: a build configured without a key has the
public development key, and seal then warns that its blobs must not ship.

  --key-file F  the key: 32 hex digits, whitespace around them allowed.
                Without it, the key this build of the library was configured
                with (taken from the library's own key shares).
  --in F        read from F instead of standard input
  --out F       seal: write the blob to F instead of standard output ("-").
                F is opened (or, a file, checked) before the password is
                read, and written through what was opened. A file is
                written whole or not at all: the blob goes to a new file in
                F's folder, which replaces F only once it is complete; on
                any failure F stays as it was. The new file has F's
                permission bits (mode & 0777: never setuid, setgid or
                sticky); a file F owned by another user is not replaced.
                A name of one of the tool's descriptors (/dev/stdout,
                /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/
                fd/N, /proc/PID/fd/N) is written through that descriptor, as
                "-" is, so a ">>" file keeps what it holds; a descriptor that
                is not open is an error. A device or a pipe is opened once
                and written as it is (a pipe's reader must come: the tool
                waits for it before asking for the password); a link put
                in its place after that is never followed. A symbolic link
                given as F stays one: the kernel follows it, with its own
                checks (fs.protected_symlinks), and the file it leads to is
                replaced in that file's folder; a link the kernel does not
                follow for the tool, and a dangling link, are refused.
                F must not be the --in or --key-file file, nor reach by
                another name a file the tool has open on a descriptor.
  --format FMT  seal: raw, hex, base64, java or kotlin (default hex; raw is
                not written to a terminal)
                verify: raw, hex or base64 (default hex; whitespace is ignored)
                java is an expression `new byte[] {...}` and kotlin one
                `byteArrayOf(...)`, ready to paste.
  --keep-newline  seal: keep a trailing newline as part of the password
  --allow-empty   seal: seal an empty password (otherwise an error)
  --no-confirm    seal: on a terminal, ask for the password once
  --show        verify: print the password too
  --help        this text

Exit codes:
  0  done; verify: the blob opens and its padding is PKCS#7
  1  verify: the blob does not open (its length is not 16 + 16k with k >= 1,
     or its last decrypted byte is not 1 to 16: wrong key or damaged blob)
  2  usage error (an empty password without --allow-empty, --out naming an
     input or another name of a file open on a descriptor, two typed
     passwords that differ and a byte order mark among them)
  3  malformed key file (not 32 hex digits)
  4  a file or standard input cannot be read (a key file that is not a
     regular file, a typed line the terminal may have cut among them), an
     input is too large (see Limits), or the output cannot be written (among them a descriptor
     that is not open, a dangling link, a link the kernel does not follow,
     a file of another user, a closed pipe (SIGPIPE) and the file size
     limit (SIGXFSZ))
  5  malformed blob encoding (bad hex or base64)
  6  crypto failure (OpenSSL's random generator or cipher failed)
  7  verify: the library would return bytes, but the padding is not PKCS#7,
     which seal never writes: wrong key or damaged blob
  8  out of memory
  9  verify: the blob is openssl enc output made from a password (-pass, -k
     or its prompt): it starts with "Salted__", and its key and IV come
     from that password, not from the key file; seal it with -K and -iv
     and write the IV first
Errors are reported in one line on standard error.
)";

// The cap passed to read_all for the key file. 32 hex digits and the whitespace around them need
// far less, so a larger file fails with "over 4 KiB, not a key" instead of being read whole.
constexpr size_t kMaxKeyFile = 4096;

// openssl enc's header when it derives the key and IV from a password.
constexpr char kSalted[] = "Salted__";
// Its first 10 digits in base64; the 11th holds bits of the salt too.
constexpr char kSaltedBase64[] = "U2FsdGVkX1";

// Filled by parse_options and read by run_seal or run_verify. An empty string field means the
// option was not given, and parse_options relies on that to catch an option given twice.
struct Options {
  // Either "seal" or "verify"; any other first argument fails in parse_options. main uses it to
  // pick run_seal or run_verify.
  std::string command;
  // An empty key_file means the key comes from the library's shares. An empty in_file goes to
  // reads_stdin like "-". out_file is set only for seal.
  std::string key_file, in_file, out_file;
  // Hex unless --format says otherwise. kJava and kKotlin are accepted only for seal.
  Format format = Format::kHex;
  bool keep_newline = false;
  bool allow_empty = false;
  // Set only by verify's --show: the password is written after the verdict.
  bool show = false;
  // Cleared only by seal's --no-confirm, and passed to read_password.
  bool confirm = true;
};

// The key, wiped when it goes out of scope.
struct Key {
  // The AES-128 key, zeroed until load_key fills it from the shares or the key file.
  uint8_t bytes[16] = {};
  // Stays true unless a key file was read. open_blob uses it to choose the library's decrypter
  // over the core steps, and key_name uses it to choose the name shown.
  bool built_in = true;
  // The key bytes are wiped on every way out, including the stack unwinding of fail or
  // std::bad_alloc.
  ~Key() { secure_wipe(bytes, sizeof bytes); }
};

// The key file, opened and checked before the password is asked for, and
// read only after it.
struct KeyFile {
  // -1 while no --key-file was given. load_key then reads nothing from it.
  int fd = -1;
  // Copies are deleted so that only one object ever owns and closes the descriptor.
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() {
    if (fd >= 0) close(fd);
  }
};

// Goes to standard error and does not stop the run, unlike fail.
void warn(const std::string& message) {
  std::fprintf(stderr, "rootchecker-seal: warning: %s\n", message.c_str());
}

// argv[1] must be the command, and options follow it. Both "--in F" and "--in=F" are taken. For
// example, "--format=hex" splits into arg "--format" and value "hex", while "--show=1" fails as
// taking no value.
Options parse_options(int argc, char** argv) {
  Options o;
  if (argc < 2) fail(kUsageError, "no command given (see --help)");
  o.command = argv[1];
  if (o.command != "seal" && o.command != "verify") {
    fail(kUsageError, "unknown command '" + o.command + "' (see --help)");
  }
  // Chooses which options are known. An option of the other command, such as --out given to
  // verify, falls through to "unknown option".
  const bool sealing = o.command == "seal";
  bool have_format = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    // The value is split off at '=' only for arguments that start with "--". A single-dash
    // argument keeps its '=' and is reported as unknown.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    const bool takes_value = arg == "--key-file" || arg == "--in" ||
                             arg == "--out" || arg == "--format";
    // Without "=", the value is the next argument, whatever it looks like. So "--in --out" sets
    // in_file to "--out".
    if (takes_value && !has_value) {
      if (i + 1 >= argc) fail(kUsageError, arg + " needs a value");
      value = argv[++i];
    } else if (!takes_value && has_value) {
      fail(kUsageError, arg + " takes no value");
    }
    // Rejects "--in=" and an empty next argument. This also keeps the emptiness test at 513
    // meaning "not given yet".
    if (takes_value && value.empty()) fail(kUsageError, arg + " needs a value");

    // Set only for the string options; the duplicate check and the store happen after the chain,
    // at 512.
    std::string* target = nullptr;
    if (arg == "--key-file") {
      target = &o.key_file;
    } else if (arg == "--in") {
      target = &o.in_file;
    } else if (arg == "--out" && sealing) {
      target = &o.out_file;
    } else if (arg == "--format") {
      // --format has a default, so repetition cannot be detected by its value; a separate flag
      // tracks it.
      if (have_format) fail(kUsageError, "--format given twice");
      have_format = true;
      // java and kotlin are accepted only when sealing. Given to verify, they fail as an unknown
      // format.
      if (value == "raw")
        o.format = Format::kRaw;
      else if (value == "hex")
        o.format = Format::kHex;
      else if (value == "base64")
        o.format = Format::kBase64;
      else if (value == "java" && sealing)
        o.format = Format::kJava;
      else if (value == "kotlin" && sealing)
        o.format = Format::kKotlin;
      else
        fail(kUsageError, "unknown format '" + value + "' for " + o.command +
                              " (see --help)");
    } else if (arg == "--keep-newline" && sealing) {
      o.keep_newline = true;
    } else if (arg == "--allow-empty" && sealing) {
      o.allow_empty = true;
    } else if (arg == "--no-confirm" && sealing) {
      o.confirm = false;
    } else if (arg == "--show" && !sealing) {
      o.show = true;
    } else if (arg.rfind("-", 0) == 0) {
      fail(kUsageError,
           "unknown option '" + arg + "' for " + o.command + " (see --help)");
    } else {
      // Not echoed: it may well be the password.
      fail(kUsageError,
           "unexpected argument: the password and the blob are read from "
           "standard input or --in, never from the command line");
    }
    // Catches a second --key-file, --in or --out, because the value stored the first time is never
    // empty.
    if (target != nullptr) {
      if (!target->empty()) fail(kUsageError, arg + " given twice");
      *target = value;
    }
  }
  return o;
}

// Opens --key-file without waiting (a FIFO's open would wait for a writer)
// and refuses anything but a regular file at once.
void open_key_file(const Options& o, KeyFile& file) {
  // No --key-file: fd stays -1 and load_key takes the library's key shares.
  if (o.key_file.empty()) return;
  const std::string name = "key file '" + o.key_file + "'";
  // O_CLOEXEC keeps the key's descriptor out of any child process.
  file.fd = open(o.key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0)
    fail(kFileError, name + ": cannot open: " + std::strerror(errno));
  // fstat on the opened descriptor, not the name, so the checks apply to the very file that
  // load_key will later read.
  struct stat st {};
  if (fstat(file.fd, &st) != 0)
    fail(kFileError, name + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(kFileError, name + ": is a directory");
  // Pipes are named as such; anything else that is neither a regular file nor a directory is
  // called "a device".
  if (!S_ISREG(st.st_mode)) {
    fail(kFileError, name + ": not a regular file (" +
                         (S_ISFIFO(st.st_mode) ? "a pipe" : "a device") +
                         "); give the key's file");
  }
  // Clears O_NONBLOCK so the later read in load_key waits normally. A failing fcntl is ignored
  // here.
  const int flags = fcntl(file.fd, F_GETFL);
  if (flags >= 0) fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Group or other read permission only warns. For example, mode 0644 prints "(mode 0644)"
  // together with the chmod 600 hint.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    // "%04o" of st_mode & 07777 is at most four digits plus the NUL, which fits in 8 bytes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    warn(name + " may be read by others (mode " + mode +
         "); make it readable by you only: chmod 600 '" + o.key_file + "'");
  }
}

// The first 16 hex digits of SHA-256 of "librootchecker key fingerprint:"
// and the key in lowercase hex: names the key without giving it away, the
// same as the build's configure prints.
std::string fingerprint(const Key& key) {
  static const char kDigits[] = "0123456789abcdef";
  static const char kLabel[] = "librootchecker key fingerprint:";
  constexpr size_t kLabelSize = sizeof kLabel - 1;
  // 31 label bytes plus 32 hex digits make 63 bytes. No terminating NUL is hashed, since
  // kLabelSize drops it.
  uint8_t text[kLabelSize + 32];
  std::memcpy(text, kLabel, kLabelSize);
  for (size_t i = 0; i < sizeof key.bytes; ++i) {
    text[kLabelSize + 2 * i] = static_cast<uint8_t>(kDigits[key.bytes[i] >> 4]);
    text[kLabelSize + 2 * i + 1] =
        static_cast<uint8_t>(kDigits[key.bytes[i] & 15]);
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool done = EVP_Digest(text, sizeof text, digest, &digest_size,
                               EVP_sha256(), nullptr) == 1 &&
                    digest_size == 32;
  // The hex copy of the key is wiped before the result is checked, so it is also gone when fail
  // throws.
  secure_wipe(text, sizeof text);
  if (!done) fail(kCryptoFailure, "OpenSSL's SHA-256 failed");
  std::string hex;
  // The first 8 digest bytes give the 16 hex digits printed.
  for (size_t i = 0; i < 8; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// The key compiled in, as the build configured it: "built-in" read as the
// public development key even when it was the app's.
#ifdef ROOTCHECKER_SEAL_DEV_KEY
constexpr char kBuildKey[] =
    "the public development key this tool was built with";
#else
// Picked at compile time. It names the key in fingerprint lines and messages whenever no key file
// was given.
constexpr char kBuildKey[] = "the app key this tool was built with";
#endif

// The name shown in messages: the build's key, or the key file by its path.
std::string key_name(const Options& o, const Key& key) {
  return key.built_in ? kBuildKey : "key file '" + o.key_file + "'";
}

// Written to standard error, so standard output carries only the blob or the verdict.
void print_fingerprint(const Options& o, const Key& key) {
  std::fprintf(stderr, "rootchecker-seal: key fingerprint: %s (%s)\n",
               fingerprint(key).c_str(), key_name(o, key).c_str());
}

// Called only after the password or blob has been read, and uses the descriptor opened earlier by
// open_key_file.
Key load_key(const Options& o, const KeyFile& file) {
  Key key;
  if (o.key_file.empty()) {
    // The library's own key shares, so that tool and library cannot disagree.
    for (int i = 0; i < 16; ++i) {
      // XOR of the two 16-byte shares gives the key that the library itself uses.
      key.bytes[i] = static_cast<uint8_t>(key_share_a[i] ^ key_share_b[i]);
    }
    return key;
  }
  key.built_in = false;
  const secret_bytes text =
      read_all(file.fd, "key file '" + o.key_file + "'", false, kMaxKeyFile,
               "over 4 KiB, not a key");
  // Only leading and trailing whitespace is trimmed. Whitespace between the digits then fails the
  // hex check.
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  const std::string where = "key file '" + o.key_file + "'";
  // Characters are checked before the count, so that a stray byte is reported first. The offset
  // counts from the start of the file, leading whitespace included.
  for (size_t i = begin; i < end; ++i) {
    if (!is_hex_digit(text[i])) {
      // The offending character is not shown: the file may hold some other
      // secret. A NUL byte says something about the file, nothing secret.
      fail(kBadKey,
           where + ": " + (text[i] == 0 ? "a NUL byte" : "not a hex digit") +
               " at offset " + std::to_string(i) + " (want 32 hex digits)");
    }
  }
  // For example, 30 digits fails with "30 hex digits, want 32 (16 bytes)".
  if (end - begin != 32) {
    fail(kBadKey, where + ": " + std::to_string(end - begin) +
                      " hex digits, want 32 (16 bytes)");
  }
  // OpenSSL reads a C string: the digits alone, in a buffer that is wiped.
  secret_bytes digits(text.begin() + static_cast<std::ptrdiff_t>(begin),
                      text.begin() + static_cast<std::ptrdiff_t>(end));
  // OpenSSL needs a C string; the '\0' separator argument means the digits have no separators.
  digits.push_back('\0');
  size_t decoded = 0;
  // decoded must come out as exactly 16, otherwise the key is reported as unreadable.
  if (OPENSSL_hexstr2buf_ex(key.bytes, sizeof key.bytes, &decoded,
                            reinterpret_cast<const char*>(digits.data()),
                            '\0') != 1 ||
      decoded != sizeof key.bytes) {
    fail(kBadKey, where + ": OpenSSL cannot read its hex digits");
  }
  return key;
}

// Used whenever the library reports kPasswordNotMasked, or when decrypt_blob_ciphertext returns
// false.
constexpr char kMaskRefused[] =
    "the kernel refused to block signals, or to set them back, while the key "
    "was in use (a seccomp filter on this process?)";

// Opens a blob the way the library does: with the build's key through
// decrypt_password_blob itself, with another key through the same core steps.
// Returns false on a wrong length or padding byte (the library's rule);
// `pkcs7` then says whether every padding byte is the padding length, as
// seal writes them.
bool open_blob(const Key& key, const Bytes& blob, secret_bytes& password,
               bool& pkcs7) {
  // The outputs are reset first, so every false return leaves an empty password and pkcs7 false.
  password.clear();
  pkcs7 = false;
  // Blobs are at most 1 MiB.
  const uint32_t length = static_cast<uint32_t>(blob.size());
  const uint32_t ciphertext_length = password_blob_ciphertext_length(length);
  // Zero for any length other than 16 + 16k with k >= 1, for example 16 or 40.
  if (ciphertext_length == 0) return false;
  uint8_t* work = nullptr;
  int32_t password_length = 0;
  // The built-in key goes through the library's whole entry point. Its negative codes are turned
  // into exceptions and failures here.
  if (key.built_in) {
    password_length = decrypt_password_blob(blob.data(), length, &work);
    // Thrown so that main's handler reports "out of memory" with exit 8.
    if (password_length == kPasswordOutOfMemory) throw std::bad_alloc();
    if (password_length == kPasswordNotMasked) {
      fail(kCryptoFailure, kMaskRefused);
    }
  } else {
    // Another key runs the same core steps one by one, with key.bytes in place of the shares.
    uint8_t iv[16];
    work = take_password_blob(blob.data(), ciphertext_length, iv);
    if (work == nullptr) throw std::bad_alloc();
    if (!decrypt_blob_ciphertext(key.bytes, iv, work, ciphertext_length)) {
      // Freed here by hand, because the Freer below does not exist yet on this path.
      free_working_buffer(work, ciphertext_length);
      fail(kCryptoFailure, kMaskRefused);
    }
    // Negative when the last decrypted byte is not a padding length from 1 to 16, which is the
    // library's rule.
    password_length = password_length_from_padding(work, ciphertext_length);
  }
  // Wiped and freed on every way out, a failed assign included.
  struct Freer {
    uint8_t* work;
    uint32_t size;
    ~Freer() { free_working_buffer(work, size); }
  } freer{work, ciphertext_length};
  if (password_length < 0) return false;
  const uint8_t* const end = work + ciphertext_length;
  // For example, a 5-byte password in one block leaves 11 bytes. pkcs7 holds only if all 11 equal
  // the last byte, 0x0b.
  const uint8_t padding = end[-1];
  pkcs7 = std::all_of(static_cast<const uint8_t*>(work) + password_length, end,
                      [padding](uint8_t b) { return b == padding; });
  // assign may throw std::bad_alloc; the Freer still wipes and frees the buffer as the stack
  // unwinds.
  password.assign(work, work + password_length);
  return true;
}

Bytes seal_password(const Key& key, const secret_bytes& password) {
  // PKCS#7 always adds 1 to 16 bytes. For example, 5 bytes gives 16+5+11=32, 16 bytes gives
  // 16+16+16=48, and an empty password gives 32.
  Bytes blob(16 + password.size() + 16 - password.size() % 16);
  uint8_t* const iv = blob.data();
  // An IV that starts like openssl's salted header is drawn again (1 time in
  // 2^64), so that verify takes every blob seal writes.
  do {
    if (RAND_bytes(iv, 16) != 1) {
      fail(kCryptoFailure, "OpenSSL's random generator failed; no IV, no blob");
    }
  } while (std::memcmp(iv, kSalted, sizeof kSalted - 1) == 0);
  // The cipher context is freed on every path, fail's exception included.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0, tail = 0;
  // EVP pads as PKCS#7 by default.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.bytes,
                         iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), blob.data() + 16, &written, password.data(),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + 16 + written, &tail) != 1 ||
      16 + static_cast<size_t>(written) + static_cast<size_t>(tail) !=
          blob.size()) {
    fail(kCryptoFailure, "OpenSSL's AES-128-CBC encryption failed");
  }
  return blob;
}

// The order matters: inputs and outputs are checked, then the key file and output are opened, then
// the password is read, then the key is loaded. Any error the user can fix shows before they type
// the password.
int run_seal(const Options& o) {
  // Standard input is passed as "" so that it is not compared with --out as a file name.
  const std::string in_file = reads_stdin(o.in_file) ? "" : o.in_file;
  refuse_output_over_inputs(o.out_file, in_file, o.key_file);
  KeyFile key_file;
  open_key_file(o, key_file);
  Output output;
  // Opened before the password is read, so a bad --out fails before the prompt.
  open_output(o.out_file, output);
  // Raw bytes are refused only for a descriptor that is a terminal; a file given by --out is still
  // written raw.
  if (o.format == Format::kRaw && output.kind == Output::Kind::kDescriptor &&
      isatty(output.fd)) {
    fail(kUsageError,
         "will not write raw bytes to a terminal; use --out or another "
         "--format");
  }
  // The third argument is true only when neither --allow-empty nor --keep-newline was given.
  secret_bytes password =
      read_password(o.in_file, o.confirm, !o.allow_empty && !o.keep_newline);
  // Only now: the prompt may wait for ever, and the key should not.
  const Key key = load_key(o, key_file);
  if (!o.keep_newline) {
    // Line ends are dropped before the BOM and empty checks, so an input of just "\n" counts as
    // empty.
    drop_line_ends(password);
    // What an editor's "UTF-8 with BOM" or "Unicode" (UTF-16) writes first:
    // refused, as the README's recipes refuse it, rather than sealed into a
    // password the app never meant.
    const uint8_t* const p = password.data();
    const size_t n = password.size();
    // UTF-8's three-byte BOM, and UTF-16's two-byte BOM in either byte order.
    if ((n >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf) ||
        (n >= 2 &&
         ((p[0] == 0xff && p[1] == 0xfe) || (p[0] == 0xfe && p[1] == 0xff)))) {
      fail(kUsageError,
           "the password starts with a byte order mark (a file saved as "
           "UTF-8 with BOM, or UTF-16?); save it as UTF-8 without one, or "
           "seal it byte for byte with --keep-newline");
    }
  }
  if (password.empty() && !o.allow_empty) {
    fail(kUsageError,
         "the password is empty (an unset variable, Ctrl-D or an empty "
         "file?); --allow-empty seals it");
  }
  // A password past kMaxPassword would make a blob over 1 MiB, which verify refuses. It fails with
  // exit 4.
  if (password.size() > kMaxPassword) fail(kFileError, kPasswordTooLarge);
  const Bytes blob = seal_password(key, password);

  // A round trip through open_blob with the same key: the blob is written only if it opens, has
  // PKCS#7 padding and gives the exact password back.
  secret_bytes opened;
  bool pkcs7 = false;
  if (!open_blob(key, blob, opened, pkcs7) || !pkcs7 || opened != password) {
    fail(kCryptoFailure,
         "the library's decrypter does not give the password back from the new "
         "blob");
  }
  write_output(output, encode_blob(blob, o.format));
  // After the blob, so that a blob and its messages written to one file
  // keep the blob first.
  print_fingerprint(o, key);
#ifdef ROOTCHECKER_SEAL_DEV_KEY
  // Only the build's own key warns; a --key-file key never does.
  if (key.built_in)
    warn("this build uses the public development key; its blobs must not ship");
#endif
  return kOk;
}

void write_stdout(const void* data, size_t size) {
  write_fd(STDOUT_FILENO, "standard output", data, size);
}

// Exits with kOpensslSalted, code 9 in the help text.
[[noreturn]] void fail_salted(const std::string& how) {
  fail(kOpensslSalted,
       "the blob " + how +
           ": openssl enc's output when it makes the key and IV from a "
           "password (-pass, -k or its prompt), not a blob under the app's "
           "key; seal with -K KEY -iv IV and write the IV first");
}

// The key file is opened first, then the input is read, then the key is loaded. This mirrors
// run_seal's order.
int run_verify(const Options& o) {
  KeyFile key_file;
  open_key_file(o, key_file);
  // The input is read from --in as a file, from a terminal line by line, or otherwise from
  // standard input up to kMaxBlobText.
  const secret_bytes input =
      !reads_stdin(o.in_file)
          ? read_file(o.in_file, "blob file", kMaxBlobText, kBlobTextTooLarge)
      : isatty(STDIN_FILENO) ? read_terminal_blob(o.format)
                             : read_all(STDIN_FILENO, "standard input", false,
                                        kMaxBlobText, kBlobTextTooLarge);
  // Runs before decoding: "Salted__" in base64 starts with these 10 digits, and hex decoding would
  // only report the first non-hex digit.
  if (o.format == Format::kHex) {
    // Base64 given as hex would only be "not hex"; say what it is.
    const auto first = std::find_if_not(input.begin(), input.end(), is_space);
    const size_t n = sizeof kSaltedBase64 - 1;
    if (static_cast<size_t>(input.end() - first) >= n &&
        std::equal(first, first + static_cast<std::ptrdiff_t>(n),
                   kSaltedBase64)) {
      fail_salted(
          "is base64 (give --format base64) and starts with "
          "\"Salted__\"");
    }
  }
  const Key key = load_key(o, key_file);
  print_fingerprint(o, key);
  Bytes blob;
  // The default branch takes kRaw; parse_options never lets verify choose java or kotlin.
  switch (o.format) {
    case Format::kHex:
      blob = decode_hex(input);
      break;
    case Format::kBase64:
      blob = decode_base64(input);
      break;
    default:
      blob.assign(input.begin(), input.end());
      break;
  }
  // With its fingerprint: the verdict goes to standard output, apart from
  // the fingerprint's line.
  const std::string key_name =
      seal::key_name(o, key) + " (fingerprint " + fingerprint(key) + ")";
  // Checked on the decoded bytes, so the 1 MiB limit is the same for every format.
  if (blob.size() > kMaxBlob) {
    fail(kFileError, "the blob is " + std::to_string(blob.size()) +
                         " bytes; the largest is 1 MiB (1048576 bytes), as "
                         "seal writes");
  }
  // Also catches "Salted__" that was hex- or base64-decoded.
  if (blob.size() >= sizeof kSalted - 1 &&
      std::equal(blob.begin(), blob.begin() + sizeof kSalted - 1, kSalted)) {
    fail_salted("starts with \"Salted__\"");
  }
  // A 16-byte blob gets an extra hint: one block with no IV is what openssl enc -K -iv writes.
  if (password_blob_ciphertext_length(static_cast<uint32_t>(blob.size())) ==
      0) {
    // openssl enc -K -iv writes whole blocks and no IV: one block is such
    // output, since a blob has an IV and at least one block.
    fail(kDoesNotOpen,
         "does not open: the blob's length is " + std::to_string(blob.size()) +
             "; it must be 16 + 16k bytes with k >= 1" +
             (blob.size() == 16
                  ? " (16 bytes is one block with no IV in front: openssl "
                    "enc output without its IV?)"
                  : ""));
  }
  secret_bytes password;
  bool pkcs7 = false;
  // Exit 1: wrong length is already excluded, so this means the last padding byte is out of range.
  if (!open_blob(key, blob, password, pkcs7)) {
    fail(kDoesNotOpen,
         "does not open with " + key_name +
             ": the last decrypted byte is not a padding length from 1 to 16"
             " (wrong key, or a damaged blob)");
  }
  // Exit 7: the library would return bytes, but seal would never have written this padding.
  if (!pkcs7) {
    fail(kNotPkcs7,
         "opens, but the padding is not PKCS#7: wrong key or "
         "damaged blob? (with " +
             key_name + " the library would return " +
             std::to_string(password.size()) +
             " bytes, which seal did not write)");
  }
  // The padding length is derived from the sizes. For example, a 32-byte blob with a 5-byte
  // password has 32-16-5 = 11 bytes of padding.
  const std::string verdict =
      "opens with " + key_name + ": " + std::to_string(blob.size()) +
      "-byte blob, " + std::to_string(password.size()) + "-byte password, " +
      std::to_string(blob.size() - 16 - password.size()) +
      " bytes of PKCS#7 padding (no proof of the key: see --help)\n";
  write_stdout(verdict.data(), verdict.size());
  if (o.show) {
    // The password goes out byte for byte, then a newline, with no quoting.
    write_stdout(password.data(), password.size());
    write_stdout("\n", 1);
  }
  return kOk;
}

}  // namespace
}  // namespace seal

int main(int argc, char** argv) {
  using namespace seal;
  // The whole command line is scanned for help first, so "seal --bogus --help" still prints the
  // usage.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "help" counts only in the command's place, so it is never mistaken for another argument.
    if (arg == "--help" || arg == "-h" || (i == 1 && arg == "help")) {
      std::fputs(kUsage, stdout);
      return kOk;
    }
  }
  // Every way out unwinds the stack, so that the destructors wipe the key and
  // the password and put the terminal back; a signal's handler puts the
  // terminal back and removes a named temporary file, and no core is dumped.
  try {
    // Core dumps and signal handlers are set up before anything reads a key or a password.
    forbid_core_dumps();
    handle_fatal_signals();
    handle_stop_signals();
    const Options o = parse_options(argc, argv);
    return o.command == "seal" ? run_seal(o) : run_verify(o);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "rootchecker-seal: %s\n", failure.message.c_str());
    return failure.code;
  } catch (const std::bad_alloc&) {
    std::fputs("rootchecker-seal: out of memory; nothing was written\n",
               stderr);
    return kOutOfMemory;
  }
}
