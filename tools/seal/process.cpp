#include "tools/seal/process.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/seal/tool.h"

#if SEAL_LINUX
#include <sys/prctl.h>
#endif

namespace seal {

namespace {

sigset_t g_handled;
volatile sig_atomic_t g_restore_terminal = 0;
int g_terminal = -1;
termios g_saved_terminal;
termios g_quiet_terminal;
const char* g_prompt = nullptr;
volatile sig_atomic_t g_have_temp_file = 0;
int g_temp_folder = -1;
char g_temp_file[NAME_MAX + 1];

extern "C" void on_fatal_signal(int signal_number) {
  if (g_restore_terminal) tcsetattr(g_terminal, TCSANOW, &g_saved_terminal);
  if (g_have_temp_file) unlinkat(g_temp_folder, g_temp_file, 0);
  // Dies of the signal, as the caller expects, once the handler returns.
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

extern "C" void on_continue(int) {
  const int saved_errno = errno;
  if (g_restore_terminal) {
    tcsetattr(g_terminal, TCSANOW, &g_quiet_terminal);
    if (g_prompt != nullptr) {
      ssize_t ignored = write(STDERR_FILENO, g_prompt, std::strlen(g_prompt));
      (void)ignored;
    }
  }
  errno = saved_errno;
}

extern "C" void on_stop(int signal_number) {
  const int saved_errno = errno;
  if (g_restore_terminal) tcsetattr(g_terminal, TCSANOW, &g_saved_terminal);
  // Stops with the default action; returns here once continued (on_continue
  // has run by then), and catches the next stop again.
  ::signal(signal_number, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal_number);
  struct sigaction action {};
  action.sa_handler = on_stop;
  action.sa_mask = g_handled;
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
  errno = saved_errno;
}

// Signals whose default action is not to end the process: ignored,
// stopping or continuing. SIGKILL and SIGSTOP cannot be caught.
bool ends_the_process(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
#ifdef SIGWINCH
    case SIGWINCH:
#endif
#ifdef SIGINFO
    case SIGINFO:
#endif
      return false;
#if !defined(__linux__) && defined(SIGIO)
    case SIGIO:  // ignored by default on the BSDs and macOS
      return false;
#endif
    default:
      return true;
  }
}

#ifdef SIGRTMAX
int last_signal() { return SIGRTMAX; }
#else
int last_signal() { return NSIG - 1; }
#endif

}  // namespace

void forbid_core_dumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0)
    fail(kFileError,
         std::string("cannot turn core dumps off: ") + std::strerror(errno));
#if SEAL_LINUX
  // Also keeps a core_pattern pipe and ptrace of a user's other processes
  // away from the key.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    fail(kFileError, std::string("cannot make the process undumpable: ") +
                         std::strerror(errno));
#endif
}

void handle_fatal_signals() {
  sigemptyset(&g_handled);
  for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
    struct sigaction old_action {};
    // Numbers the C library keeps for itself (glibc's 32 and 33) fail here.
    if (sigaction(signal_number, nullptr, &old_action) != 0) continue;
    // Ignored by whoever started us (nohup, say), or caught by a runtime of
    // the build's (a sanitizer's): left so.
    if ((old_action.sa_flags & SA_SIGINFO) != 0 ||
        old_action.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (signal_number == SIGPIPE || signal_number == SIGXFSZ) {
      action.sa_handler = SIG_IGN;
    } else if (ends_the_process(signal_number)) {
      action.sa_handler = on_fatal_signal;
    } else {
      continue;
    }
    if (sigaction(signal_number, &action, nullptr) == 0 &&
        action.sa_handler == on_fatal_signal) {
      sigaddset(&g_handled, signal_number);
    }
  }
  // The handler's other signals wait while it runs.
  for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
    if (sigismember(&g_handled, signal_number) != 1) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_mask = g_handled;
    sigaction(signal_number, &action, nullptr);
  }
}

void handle_stop_signals() {
  // Each handler holds the others back, and remember_terminal holds both.
  sigaddset(&g_handled, SIGTSTP);
  sigaddset(&g_handled, SIGCONT);
  struct sigaction old_action {};
  // Left alone where whoever started us ignores it (a shell without job
  // control ignores SIGTSTP).
  if (sigaction(SIGTSTP, nullptr, &old_action) == 0 &&
      old_action.sa_handler == SIG_DFL &&
      (old_action.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    action.sa_mask = g_handled;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = on_continue;
  action.sa_mask = g_handled;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &action, nullptr);
}

void remember_terminal(int fd, const termios& saved, const termios& quiet,
                       const char* prompt) {
  FatalSignalsBlocked blocked;
  g_terminal = fd;
  g_saved_terminal = saved;
  g_quiet_terminal = quiet;
  g_prompt = prompt;
  g_restore_terminal = 1;
}

void forget_terminal() { g_restore_terminal = 0; }

void remember_temp_file(int folder, const char* name) {
  FatalSignalsBlocked blocked;
  const size_t size = std::strlen(name);
  if (size > NAME_MAX) return;
  std::memcpy(g_temp_file, name, size + 1);
  g_temp_folder = folder;
  g_have_temp_file = 1;
}

void forget_temp_file() { g_have_temp_file = 0; }

FatalSignalsBlocked::FatalSignalsBlocked() {
  sigprocmask(SIG_BLOCK, &g_handled, &old_);
}

// Retried once, as the library's own restore is. Nothing secret waits on it:
// a mask left changed only keeps the tool from being interrupted.
FatalSignalsBlocked::~FatalSignalsBlocked() {
  if (sigprocmask(SIG_SETMASK, &old_, nullptr) != 0) {
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
}

}  // namespace seal
