#include "tools/seal/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/secure_wipe.h"
#include "tools/seal/process.h"

namespace seal {

const char kPasswordTooLarge[] =
    "the password is over 1048559 bytes: its blob would be over 1 MiB, the "
    "largest blob that seal and verify take";
const char kBlobTextTooLarge[] = "over 4 MiB, too large for a blob of 1 MiB";

namespace {

// The most a terminal passes in one line (Linux's N_TTY_BUF_SIZE less the
// newline): a line this long was probably cut.
constexpr size_t kTerminalLine = 4095;

// The password's input may hold line ends beyond the password: room for a
// few (a file saved with "\r\n\r\n", say).
constexpr size_t kPasswordInputLimit = kMaxPassword + 16;

// Turns terminal echo off for its lifetime; `prompt` is written again when
// the tool is continued after a stop.
struct EchoOff {
  termios saved{};
  bool active = false;
  explicit EchoOff(const char* prompt) {
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The signal handlers' copy first: a signal from here on restores it.
    remember_terminal(STDIN_FILENO, saved, quiet, prompt);
    active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    forget_terminal();
    if (active) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

// One line typed after `prompt`, echo off. The terminal's canonical mode
// keeps line editing (backspace, Ctrl-U) but passes at most kTerminalLine
// characters of a line and drops the rest: a line that long is refused,
// not sealed cut.
secret_bytes read_typed_line(const char* prompt) {
  secret_bytes line;
  {
    // Echo goes off before the prompt, so nothing typed after it shows.
    EchoOff echo_off(prompt);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    line = read_all(STDIN_FILENO, "standard input", true, kPasswordInputLimit,
                    kPasswordTooLarge);
  }
  std::fputs("\n", stderr);
  const size_t length = line.size() - (!line.empty() && line.back() == '\n');
  if (length >= kTerminalLine) {
    fail(kFileError,
         "standard input: a line of " + std::to_string(length) +
             " characters, as many as a terminal passes: the password was "
             "probably cut; give it with --in or through a pipe");
  }
  return line;
}

}  // namespace

bool reads_stdin(const std::string& in_file) {
  return in_file.empty() || in_file == "-";
}

secret_bytes read_all(int fd, const std::string& name, bool one_line,
                      size_t limit, const std::string& too_large) {
  secret_bytes data;
  uint8_t chunk[4096];
  const size_t chunk_size = one_line ? 1 : sizeof chunk;
  for (;;) {
    const ssize_t n = read(fd, chunk, chunk_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      secure_wipe(chunk, sizeof chunk);
      fail(kFileError, name + ": cannot read: " + std::strerror(error));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > limit) {
      secure_wipe(chunk, sizeof chunk);
      fail(kFileError, name + ": " + too_large);
    }
    if (one_line && chunk[0] == '\n') break;
  }
  secure_wipe(chunk, sizeof chunk);
  return data;
}

secret_bytes read_file(const std::string& path, const std::string& role,
                       size_t limit, const std::string& too_large) {
  const std::string name = role + " '" + path + "'";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(kFileError, name + ": cannot open: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    fail(kFileError, name + ": is a directory");
  return read_all(fd, name, false, limit, too_large);
}

secret_bytes read_password(const std::string& in_file, bool confirm,
                           bool refuse_empty) {
  if (!reads_stdin(in_file))
    return read_file(in_file, "password file", kPasswordInputLimit,
                     kPasswordTooLarge);
  if (!isatty(STDIN_FILENO))
    return read_all(STDIN_FILENO, "standard input", false, kPasswordInputLimit,
                    kPasswordTooLarge);
  secret_bytes line = read_typed_line("Password: ");
  if (refuse_empty) {
    secret_bytes password = line;
    drop_line_ends(password);
    // At once: asking "Again:" for a password that will be refused wastes a
    // line and hides what went wrong.
    if (password.empty()) {
      fail(kUsageError,
           "the password is empty: run the command again and type one, or "
           "give --allow-empty to seal an empty password");
    }
  }
  // Ctrl-D at the first prompt: nothing to confirm (empty is refused later).
  if (confirm && !line.empty()) {
    const secret_bytes again = read_typed_line("Again: ");
    if (again != line)
      fail(kUsageError, "the two passwords differ; nothing was sealed");
  }
  return line;
}

void drop_line_ends(secret_bytes& password) {
  while (!password.empty() && password.back() == '\n') {
    password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
}

secret_bytes read_terminal_blob(Format format) {
  if (format == Format::kRaw) {
    fail(kUsageError,
         "will not read a raw blob from a terminal; use --in, a pipe or "
         "--format hex or base64");
  }
  std::fprintf(stderr, "Blob (%s; end with an empty line or Ctrl-D): ",
               format == Format::kHex ? "hex" : "base64");
  std::fflush(stderr);
  secret_bytes text;
  for (;;) {
    const secret_bytes line = read_all(STDIN_FILENO, "standard input", true,
                                       kMaxBlobText, kBlobTextTooLarge);
    const bool ended = !line.empty() && line.back() == '\n';
    const size_t length = line.size() - (ended ? 1 : 0);
    if (length >= kTerminalLine) {
      fail(kFileError,
           "standard input: a line of " + std::to_string(length) +
               " characters, as many as a terminal passes: the blob was "
               "probably cut; give it with --in or through a pipe");
    }
    if (length == 0) break;  // an empty line, or Ctrl-D
    text.insert(text.end(), line.begin(), line.end());
    if (text.size() > kMaxBlobText)
      fail(kFileError, std::string("standard input: ") + kBlobTextTooLarge);
    if (!ended) break;  // Ctrl-D after text on the line
  }
  return text;
}

}  // namespace seal
