// rootchecker-seal on a terminal: the password prompt without echo, echo back
// on every way out (every signal that ends the tool included), no core
// dump, the key read only after the password, and verify's blob prompt.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

// The tool on a terminal: each answer is typed once its prompt shows after
// the one before (never, if the prompt does not come); the screen is
// everything the terminal showed, `prompts` how many prompts came.
struct TerminalRun {
  int exit_code = -1;
  bool prompted = false;
  size_t prompts = 0;
  std::string screen;
};

struct Step {
  std::string prompt, answer;
};

TerminalRun on_terminal(const std::vector<std::string>& args,
                        const std::vector<Step>& steps) {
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
  size_t seen = 0;  // the screen up to here has been answered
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
    if (run.prompts < steps.size() &&
        run.screen.find(steps[run.prompts].prompt, seen) != std::string::npos) {
      const std::string& answer = steps[run.prompts].answer;
      seen = run.screen.size();
      ++run.prompts;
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

TerminalRun on_terminal(const std::vector<std::string>& args,
                        const std::string& prompt, const std::string& answer) {
  return on_terminal(args, {{prompt, answer}});
}

// On a terminal the password is asked for twice with echo off: what is
// typed does not come back on the terminal, and one line is sealed. Two
// lines that differ are refused; --no-confirm asks once; a line as long as
// a terminal passes (it drops what comes after) is refused, not sealed cut;
// an empty line is refused before the second prompt.
TEST_F(SealToolTest, TerminalPasswordIsNotEchoedAndAskedTwice) {
  const std::string blob_file = path("blob");
  const std::string longest(4094, 'p');  // what a terminal passes whole
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<Step> steps;
    int exit_code;
    size_t prompts;
    const char* sealed;    // or nullptr: no blob
    const char* expected;  // on the screen, or nullptr
  };
  const Case cases[] = {
      {"the same line twice",
       {},
       {{"Password: ", "typed secret\n"}, {"Again: ", "typed secret\n"}},
       0,
       2,
       "typed secret",
       nullptr},
      {"two lines that differ",
       {},
       {{"Password: ", "typed secret\n"}, {"Again: ", "typed secreT\n"}},
       2,
       2,
       nullptr,
       "the two passwords differ"},
      {"--no-confirm",
       {"--no-confirm"},
       {{"Password: ", "typed secret\n"}, {"Again: ", "typed secret\n"}},
       0,
       1,
       "typed secret",
       nullptr},
      {"4094 characters, twice",
       {},
       {{"Password: ", longest + "\n"}, {"Again: ", longest + "\n"}},
       0,
       2,
       longest.c_str(),
       nullptr},
      {"5000 characters, cut by the terminal",
       {},
       {{"Password: ", std::string(5000, 'p') + "\n"},
        {"Again: ", std::string(5000, 'p') + "\n"}},
       4,
       1,
       nullptr,
       "a line of 4095 characters"},
      // An empty password is refused at the first prompt, not after a
      // second; where it is wanted, or a line end is the password, the
      // second prompt comes.
      {"an empty line",
       {},
       {{"Password: ", "\n"}, {"Again: ", "\n"}},
       2,
       1,
       nullptr,
       "the password is empty: run the command again and type one, or give "
       "--allow-empty to seal an empty password"},
      {"an empty line, --allow-empty",
       {"--allow-empty"},
       {{"Password: ", "\n"}, {"Again: ", "\n"}},
       0,
       2,
       "",
       nullptr},
      {"an empty line, --keep-newline",
       {"--keep-newline"},
       {{"Password: ", "\n"}, {"Again: ", "\n"}},
       0,
       2,
       "\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(blob_file.c_str());
    std::vector<std::string> args = {"seal", "--out", blob_file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TerminalRun run = on_terminal(args, c.steps);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.screen;
    EXPECT_EQ(run.prompts, c.prompts) << run.screen;
    EXPECT_EQ(run.screen.find("typed secre"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("ppp"), std::string::npos) << run.screen;
    if (c.expected != nullptr) {
      EXPECT_NE(run.screen.find(c.expected), std::string::npos) << run.screen;
    }
    if (c.sealed == nullptr) {
      EXPECT_NE(access(blob_file.c_str(), F_OK), 0) << "a blob was written";
      continue;
    }
    const std::string hex = read_file(blob_file);
    std::string opened;
    ASSERT_TRUE(library_opens(from_hex(hex.substr(0, hex.find('\n'))), opened))
        << hex;
    EXPECT_EQ(opened, c.sealed);
  }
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
        tool_command({"seal", "--out", path("blob"), "--no-confirm"});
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

// The key is read only after the password: the key file holds no key while
// the tool reads its password, and the key once the password is all read;
// a tool that read it first would find no key there (exit 3).
TEST_F(SealToolTest, KeyIsReadAfterThePassword) {
  const std::string key = path("key");
  const std::string hex = "000102030405060708090a0b0c0d0e0f\n";
  for (const char* command : {"seal", "verify"}) {
    SCOPED_TRACE(command);
    write_file(key, "not a key, yet\n");
    chmod(key.c_str(), 0600);
    PipedTool t = start_piped({command, "--key-file", key});
    ASSERT_GT(t.pid, 0);
    const std::string input =
        std::string(command) == "seal" ? "password\n" : std::string(64, '0');
    ASSERT_EQ(::write(t.to_tool, input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // The tool has read its input and waits for the end of it: the key goes
    // into the file it opened (the same file, rewritten).
    wait_until_read(t);
    write_file(key, hex);
    const int status = finish(t);
    // verify's blob of zeros does not open under that key (exit 1 or 7),
    // but the key was read: not exit 3.
    if (std::string(command) == "seal") {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_TRUE(status == 1 || status == 7) << status;
    }
  }
}

// Ctrl-Z at the prompt and fg, under an interactive bash, as a user does:
// bash turns echo back on while the job is stopped, and the tool turns it
// off again before it reads on, so the password typed after fg is not shown
// (and is sealed). Then a line over what a terminal passes is refused.
TEST_F(SealToolTest, StopAndContinueUnderAnInteractiveBash) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no bash";
  const std::string blob_file = path("blob");
  std::string command_line;
  for (const std::string& word :
       tool_command({"seal", "--no-confirm", "--out", blob_file}))
    command_line += "'" + word + "' ";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TERM", "dumb", 1);
    execlp("bash", "bash", "--norc", "--noprofile", "-i",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  size_t from = 0;
  // Reads until `text` shows after what was matched before; a minute of
  // silence (far above any step's time) fails the step.
  auto wait_for = [&](const std::string& text) {
    for (;;) {
      const size_t at = screen.find(text, from);
      if (at != std::string::npos) {
        from = at + text.size();
        return true;
      }
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) return false;
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen.append(buffer, static_cast<size_t>(n));
    }
  };
  auto type = [&](const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t w = ::write(master, text.data() + done, text.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  };
  // The prompt as typed ("ready''> ") differs from the prompt shown.
  type("PS1='ready''> '\n");
  ASSERT_TRUE(wait_for("ready> ")) << screen;
  type(command_line + "\n");
  ASSERT_TRUE(wait_for("Password: ")) << screen;
  type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(wait_for("Stopped")) << screen;
  ASSERT_TRUE(wait_for("ready> ")) << screen;
  type("fg\n");
  // Written again once echo is off again.
  ASSERT_TRUE(wait_for("Password: ")) << screen;
  const size_t after_fg = from;
  type("typed after fg\n");
  ASSERT_TRUE(wait_for("ready> ")) << screen;
  EXPECT_EQ(screen.find("typed after fg", after_fg), std::string::npos)
      << "the password typed after fg is shown:\n"
      << screen;
  type("echo \"exit=$?\"\n");
  EXPECT_TRUE(wait_for("exit=0")) << screen;
  ASSERT_TRUE(wait_for("ready> ")) << screen;

  type(command_line + "\n");
  ASSERT_TRUE(wait_for("Password: ")) << screen;
  const size_t long_line = from;
  type(std::string(5000, 'q') + "\n");
  EXPECT_TRUE(wait_for("the password was probably cut")) << screen;
  ASSERT_TRUE(wait_for("ready> ")) << screen;
  EXPECT_EQ(screen.find("qqq", long_line), std::string::npos) << screen;
  type("echo \"exit=$?\"\n");
  EXPECT_TRUE(wait_for("exit=4")) << screen;
  type("exit\n");
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  std::string opened;
  const std::string hex = read_file(blob_file);
  ASSERT_TRUE(library_opens(from_hex(hex.substr(0, 64)), opened)) << hex;
  EXPECT_EQ(opened, "typed after fg");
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
