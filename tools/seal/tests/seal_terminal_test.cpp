// rootchecker-seal on a terminal: the password prompt without echo, echo back
// on every way out (every signal that ends the tool included), no core
// dump, the key read only after the password, and verify's blob prompt.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

// On a terminal the password is asked for with echo off: what is typed does
// not come back on the terminal, and one line is sealed.
TEST_F(SealToolTest, TerminalPasswordIsNotEchoed) {
  const std::string blob_file = path("blob");
  std::vector<std::string> command = tool_command({"seal", "--out", blob_file});
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Read until the prompt, answer it, then read until the tool closes the
  // terminal (EIO once no process holds it).
  std::string screen;
  bool answered = false;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<size_t>(n));
    if (!answered && screen.find("Password: ") != std::string::npos) {
      ASSERT_EQ(::write(master, "typed secret\n", 13), 13);
      answered = true;
    }
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_TRUE(answered) << screen;
  EXPECT_EQ(screen.find("typed secret"), std::string::npos) << screen;
  std::string opened;
  ASSERT_TRUE(
      library_opens(from_hex(read_file(blob_file).substr(0, 64)), opened));
  EXPECT_EQ(opened, "typed secret");
}

// The tool on a terminal: `answer` is typed once `prompt` shows (never, if
// the prompt does not come); the screen is everything the terminal showed.
struct TerminalRun {
  int exit_code = -1;
  bool prompted = false;
  std::string screen;
};

TerminalRun on_terminal(const std::vector<std::string>& args,
                        const std::string& prompt, const std::string& answer) {
  std::vector<std::string> command = tool_command(args);
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  TerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Read until the tool closes the terminal (EIO once no process holds it).
  // A tool that waits without a prompt would wait for ever: a minute of
  // silence ends it (a hang guard, far above any run's time).
  char buffer[256];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 60000) == 0) {
      kill(pid, SIGKILL);
      run.screen += "[a minute without output: killed]";
      break;
    }
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.screen.append(buffer, static_cast<size_t>(n));
    if (!run.prompted && run.screen.find(prompt) != std::string::npos) {
      run.prompted = true;
      for (size_t done = 0; done < answer.size();) {
        const ssize_t w =
            ::write(master, answer.data() + done, answer.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  return run;
}

// verify asks for the blob on a terminal and reads it whole, however it is
// wrapped, up to an empty line or Ctrl-D; a line the terminal may have cut is
// refused, not opened.
TEST_F(SealToolTest, VerifyAsksForTheBlobOnATerminal) {
  const std::string password = "typed on a terminal, 30 bytes";
  const Bytes blob = seal_hex(password);
  ASSERT_EQ(blob.size(), 48u);
  const std::string hex = to_hex(blob);
  std::string base64(64, '\0');
  base64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                      blob.data(), static_cast<int>(blob.size()))));
  ASSERT_EQ(base64.size(), 64u);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    int exit_code;
    const char* expected;  // on the screen
  };
  const Case cases[] = {
      {"hex on two lines, then an empty line",
       {"verify", "--show"},
       hex.substr(0, 40) + "\n" + hex.substr(40) + "\n\n",
       0,
       "\r\ntyped on a terminal, 30 bytes\r\n"},
      {"base64 wrapped, then Ctrl-D",
       {"verify", "--show", "--format", "base64"},
       base64.substr(0, 24) + "\n" + base64.substr(24, 24) + "\n" +
           base64.substr(48) + "\n\x04",
       0,
       "\r\ntyped on a terminal, 30 bytes\r\n"},
      {"Ctrl-D right after the blob",
       {"verify", "--show"},
       hex + "\x04\x04",
       0,
       "\r\ntyped on a terminal, 30 bytes\r\n"},
      {"a line as long as a terminal passes",
       {"verify"},
       std::string(5000, '0') + "\n",
       4,
       "the blob was probably cut"},
  };
  const std::string prompt = "Blob (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRun run = on_terminal(c.args, prompt, c.answer);
    EXPECT_TRUE(run.prompted) << run.screen;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.screen;
    EXPECT_NE(run.screen.find(c.expected), std::string::npos) << run.screen;
  }
  // A raw blob is not typed: refused before any prompt.
  const TerminalRun raw =
      on_terminal({"verify", "--format", "raw"}, prompt, hex + "\n\n");
  EXPECT_FALSE(raw.prompted) << raw.screen;
  EXPECT_EQ(raw.exit_code, 2) << raw.screen;
  EXPECT_NE(raw.screen.find("will not read a raw blob from a terminal"),
            std::string::npos)
      << raw.screen;
}

// The terminal gets its echo back on every way out of the password prompt:
// a password, an error, Ctrl-C and Ctrl-\ typed, and every signal whose
// default action ends a process sent (SIGALRM and SIGUSR1 among them). None
// dumps a core, though the tool starts with RLIMIT_CORE raised and in a
// folder where the kernel would write one (core_pattern "core").
// The tool runs on a pseudo-terminal of its own, as a session leader with
// it as its controlling terminal, so typed control characters signal it as
// a shell's foreground job; this test keeps the terminal's other side open to
// read its settings.
TEST_F(SealToolKernelTest, TerminalEchoComesBackOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* typed;  // or nullptr
    int signal_sent;    // or 0
    int exit_code;      // or -1 when the tool dies of `dies_of`
    int dies_of;
  };
  const Case cases[] = {
      {"password", "typed secret\n", 0, 0, 0},
      {"empty password", "\n", 0, 2, 0},
      {"Ctrl-C", "\x03", 0, -1, SIGINT},
      {"Ctrl-\\", "\x1c", 0, -1, SIGQUIT},
      {"SIGTERM", nullptr, SIGTERM, -1, SIGTERM},
      {"SIGHUP", nullptr, SIGHUP, -1, SIGHUP},
      {"SIGALRM", nullptr, SIGALRM, -1, SIGALRM},
      {"SIGUSR1", nullptr, SIGUSR1, -1, SIGUSR1},
      {"SIGUSR2", nullptr, SIGUSR2, -1, SIGUSR2},
      {"SIGVTALRM", nullptr, SIGVTALRM, -1, SIGVTALRM},
      {"SIGPROF", nullptr, SIGPROF, -1, SIGPROF},
      {"SIGXCPU", nullptr, SIGXCPU, -1, SIGXCPU},
      {"SIGPOLL", nullptr, SIGPOLL, -1, SIGPOLL},
      {"SIGSYS", nullptr, SIGSYS, -1, SIGSYS},
      {"SIGABRT", nullptr, SIGABRT, -1, SIGABRT},
      {"SIGQUIT", nullptr, SIGQUIT, -1, SIGQUIT},
      {"SIGRTMIN", nullptr, SIGRTMIN, -1, SIGRTMIN},
      {"SIGRTMAX", nullptr, SIGRTMAX, -1, SIGRTMAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command =
        tool_command({"seal", "--out", path("blob")});
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      // A core would be written here, were the tool dumpable.
      rlimit core{};
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      setrlimit(RLIMIT_CORE, &core);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      if (slave > 2) close(slave);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // Up to the prompt; the poll's limit only keeps a broken tool from
    // hanging the test.
    std::string screen;
    while (screen.find("Password: ") == std::string::npos) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 60000) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(screen.find("Password: "), std::string::npos) << screen;
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "echo is on at the prompt";
    if (c.typed != nullptr) {
      const size_t size = std::strlen(c.typed);
      ASSERT_EQ(::write(master, c.typed, size), static_cast<ssize_t>(size));
    } else {
      kill(pid, c.signal_sent);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.exit_code >= 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code)
          << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.dies_of)
          << status;
      EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "dumped a core";
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo is still off";
    close(master);
    close(slave);
  }
}

// The key is read only after the password: the key file is a pipe, and when
// the tool opens it the password it was given is already read.
TEST_F(SealToolTest, KeyIsReadAfterThePassword) {
  const std::string key = path("key");
  ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
  for (const char* command : {"seal", "verify"}) {
    SCOPED_TRACE(command);
    PipedTool t = start_piped({command, "--key-file", key});
    ASSERT_GT(t.pid, 0);
    const std::string input =
        std::string(command) == "seal" ? "password\n" : std::string(64, '0');
    ASSERT_EQ(::write(t.to_tool, input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    close(t.to_tool);
    t.to_tool = -1;
    // Returns once the tool opens the key file to read it.
    const int writer = open(key.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(pipe_bytes(t.of_input), 0) << "the key was read first";
    const std::string hex = "000102030405060708090a0b0c0d0e0f\n";
    ASSERT_EQ(::write(writer, hex.data(), hex.size()),
              static_cast<ssize_t>(hex.size()));
    close(writer);
    close(t.of_input);
    int status = 0;
    ASSERT_EQ(waitpid(t.pid, &status, 0), t.pid);
  }
}

// While the tool runs (here, waiting for its password), no core can be
// dumped: its core limit is 0 and, on Linux, it is not dumpable, which
// /proc shows by giving its fd folder to root when the tool runs as another
// user.
TEST_F(SealToolKernelTest, NoCoreWhileTheToolRuns) {
  const uid_t nobody = 65534;
  const bool as_nobody = geteuid() == 0;
  PipedTool t = start_piped({"seal"}, as_nobody ? nobody : 0);
  ASSERT_GT(t.pid, 0);
  ASSERT_EQ(::write(t.to_tool, "pw", 2), 2);
  wait_until_read(t);
  const std::string proc = "/proc/" + std::to_string(t.pid);
  const std::string limits = read_file(proc + "/limits");
  EXPECT_TRUE(
      std::regex_search(limits, std::regex("Max core file size +0 +0 +bytes")))
      << limits;
  if (as_nobody) {
    struct stat st {};
    ASSERT_EQ(stat((proc + "/fd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the tool, run as nobody, is dumpable";
  } else {
    std::cout << "not root: the dumpable flag is not checked (the tool would "
                 "have to run as another user)\n";
  }
  EXPECT_EQ(finish(t), 0);
}

}  // namespace
}  // namespace seal_test
