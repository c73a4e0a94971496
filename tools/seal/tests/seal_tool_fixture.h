// What the tests of rootchecker-seal as a process share: running the tool
// (through the emulator in a cross build), parsing each output format back
// into bytes here (not by the tool), opening blobs with the library's
// decrypter, and the fixtures (SealToolKernelTest: what relies on the
// kernel acting on the tool itself).
#ifndef ROOTCHECKER_TOOLS_SEAL_TESTS_SEAL_TOOL_FIXTURE_H_
#define ROOTCHECKER_TOOLS_SEAL_TESTS_SEAL_TOOL_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "native/password_decrypter.h"
#include "native/secret_bytes.h"
#include "support/test_support.h"

namespace seal_test {

struct Result {
  int exit_code = -1;
  std::string out, err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The tool's command line. A cross build runs it through the emulator, since
// an emulated process cannot exec a binary of its own machine by itself.
inline std::vector<std::string> tool_command(
    const std::vector<std::string>& args) {
  std::vector<std::string> command;
  std::istringstream launcher(SEAL_TOOL_LAUNCHER);
  for (std::string word; launcher >> word;) command.push_back(word);
  command.push_back(SEAL_TOOL);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The lines of the tool's standard error but the key's fingerprint and the
// warning about a key file others may read, which come with any error.
inline size_t error_lines(const std::string& err) {
  std::istringstream in(err);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rootchecker-seal: key fingerprint: ", 0) == 0) continue;
    if (line.find("may be read by others") != std::string::npos) continue;
    ++n;
  }
  return n;
}

// The library's own decrypter with the built-in key; false on failure.
inline bool library_opens(const Bytes& blob, std::string& password) {
  secret_bytes out;
  if (!decrypt_password_blob(blob.data(), static_cast<uint32_t>(blob.size()),
                             out)) {
    return false;
  }
  password.assign(out.begin(), out.end());
  return true;
}

// Base64 through OpenSSL, so that the tool's encoder is checked by another.
inline Bytes openssl_base64_decode(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Bytes out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// A Java or Kotlin byte-array expression: each element is 0xNN below 0x80,
// and carries the cast a signed byte needs from 0x80 on.
inline Bytes parse_array_literal(const std::string& text, bool java) {
  const std::string open = java ? "new byte[] {" : "byteArrayOf(";
  const std::string close = java ? "}\n" : ")\n";
  EXPECT_EQ(text.substr(0, open.size()), open) << text;
  EXPECT_GE(text.size(), open.size() + close.size()) << text;
  if (text.size() < open.size() + close.size()) return {};
  EXPECT_EQ(text.substr(text.size() - close.size()), close) << text;
  const std::string body =
      text.substr(open.size(), text.size() - open.size() - close.size());

  const std::regex plain("\\s*0x([0-9a-f]{2})\\s*");
  const std::regex cast(java ? "\\s*\\(byte\\) 0x([0-9a-f]{2})\\s*"
                             : "\\s*0x([0-9a-f]{2})\\.toByte\\(\\)\\s*");
  Bytes out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t comma = body.find(',', start);
    if (comma == std::string::npos) comma = body.size();
    const std::string element = body.substr(start, comma - start);
    std::smatch m;
    const bool is_plain = std::regex_match(element, m, plain);
    if (!is_plain && !std::regex_match(element, m, cast)) {
      ADD_FAILURE() << "not a byte element: '" << element << "'";
      return {};
    }
    const uint8_t value =
        static_cast<uint8_t>(std::stoul(m[1].str(), nullptr, 16));
    EXPECT_EQ(is_plain, value < 0x80) << "cast wrong on '" << element << "'";
    out.push_back(value);
    start = comma + 1;
  }
  return out;
}

// Parses what `seal --format format` wrote, independently of the tool.
inline Bytes parse_blob(const std::string& text, const std::string& format) {
  if (format == "raw") return bytes_of(text);
  if (format == "hex") {
    EXPECT_EQ(text.back(), '\n');
    return from_hex(text.substr(0, text.size() - 1));
  }
  if (format == "base64") return openssl_base64_decode(text);
  return parse_array_literal(text, format == "java");
}

class SealToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "seal_tool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write(const std::string& name, const std::string& content) {
    write_file(path(name), content);
    return path(name);
  }

  // Runs `program`; output goes to files, so neither stream can block it.
  // `address_space`, when not 0, limits the program's address space
  // (RLIMIT_AS) in bytes.
  Result run(const std::string& program, std::vector<std::string> args,
             const std::string& input = "", rlim_t address_space = 0) {
    const std::string in = write(".stdin", input);
    const std::string out = path(".stdout"), err = path(".stderr");
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Result r;
    const pid_t pid = fork();
    if (pid == 0) {
      if (address_space != 0) {
        const rlimit limit{address_space, address_space};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
      }
      const int fd_in = open(in.c_str(), O_RDONLY);
      const int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd_in < 0 || fd_out < 0 || fd_err < 0 || dup2(fd_in, 0) < 0 ||
          dup2(fd_out, 1) < 0 || dup2(fd_err, 2) < 0) {
        _exit(126);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "cannot run " << program;
      return r;
    }
    r.exit_code =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  Result tool(const std::vector<std::string>& args,
              const std::string& input = "", rlim_t address_space = 0) {
    std::vector<std::string> command = tool_command(args);
    const std::string program = command.front();
    command.erase(command.begin());
    return run(program, command, input, address_space);
  }

  // Seals `input` (hex format) and returns the blob; fails the test otherwise.
  Bytes seal_hex(const std::string& input,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"seal", "--format", "hex"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = tool(args, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? parse_blob(r.out, "hex") : Bytes{};
  }

  // Runs `script` in /bin/sh, in the test's folder, with "$@" the tool's
  // command up to `seal`, as a user's shell would run it.
  Result shell(const std::string& script, const std::string& input = "") {
    std::vector<std::string> args = {"-c", "cd \"$0\" || exit 125; " + script,
                                     dir_};
    for (const std::string& word : tool_command({"seal"})) args.push_back(word);
    return run("/bin/sh", args, input);
  }

  // Runs `exec "$@" --out OUT REDIRECT` over a log of two lines ("$$" in
  // `out` is the tool's pid, `redirect` opens the log, e.g. "5>>log"): the
  // blob must follow the lines, the log stay what it was otherwise.
  void expect_written_through(const std::string& out,
                              const std::string& redirect) {
    SCOPED_TRACE(out + " " + redirect);
    const Result r =
        shell("printf 'line 1\\nline 2\\n' >log; exec \"$@\" --out " + out +
                  " " + redirect,
              "pw\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string log = read_file(path("log"));
    const std::string lines = "line 1\nline 2\n";
    ASSERT_EQ(log.substr(0, lines.size()), lines) << log;
    // A build with the development key warns on standard error, after the
    // blob.
    const std::string blob = log.substr(lines.size(), 65);
    std::string opened;
    ASSERT_TRUE(library_opens(parse_blob(blob, "hex"), opened)) << log;
    EXPECT_EQ(opened, "pw");
    if (redirect.rfind("2>", 0) != 0) {
      EXPECT_EQ(log.size(), lines.size() + 65) << log;
    }
  }

  std::string dir_;
};

// What the kernel does to the tool itself: its limits, its mount namespace,
// the signals it is sent, its /proc/self, the links it follows or refuses to
// follow for it. qemu-user passes some of that on and not the rest (it
// ignores RLIMIT_AS), so these cases run where the tool runs natively.
class SealToolKernelTest : public SealToolTest {
 protected:
  // A symbolic link at `link` (in the test's folder) to `target`.
  void link_to(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), path(link).c_str()), 0)
        << link << ": " << std::strerror(errno);
  }
  std::string link_target(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path(link).c_str(), buffer, sizeof buffer);
    return n < 0 ? "(not a link)" : std::string(buffer, static_cast<size_t>(n));
  }
};

// The tool run with its standard input a pipe, its output thrown away.
// Bytes waiting in the pipe whose end is `fd`.
inline int pipe_bytes(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The tool, its standard input a pipe: `to_tool` is the test's end.
struct PipedTool {
  pid_t pid = -1;
  int to_tool = -1;
  int of_input = -1;  // a copy of the tool's end, to see what it has read
};

// `uid`, when not 0, is the user the tool runs as; `out`, when not -1, its
// standard output.
inline PipedTool start_piped(const std::vector<std::string>& args,
                             uid_t uid = 0, int out = -1) {
  std::vector<std::string> command = tool_command(args);
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int ends[2];
  PipedTool t;
  if (pipe(ends) != 0) return t;
  t.pid = fork();
  if (t.pid == 0) {
    dup2(ends[0], 0);
    close(ends[0]);
    close(ends[1]);
    dup2(out >= 0 ? out : open("/dev/null", O_WRONLY), 1);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  t.to_tool = ends[1];
  t.of_input = ends[0];
  return t;
}

// Waits (without a deadline of its own: ctest's is the guard) until the
// tool has read everything written to it so far.
inline void wait_until_read(const PipedTool& t) {
  while (pipe_bytes(t.of_input) > 0) usleep(1000);
}

inline int finish(PipedTool& t) {
  close(t.to_tool);
  close(t.of_input);
  int status = 0;
  if (waitpid(t.pid, &status, 0) != t.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace seal_test

#endif  // ROOTCHECKER_TOOLS_SEAL_TESTS_SEAL_TOOL_FIXTURE_H_
