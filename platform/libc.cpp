// The calls of platform/platform.h through the C library: on hosts other
// than Linux (a host build of the tools on macOS, say), in the POSIX-only
// test build, and in the control that shows what a hook on libc sees.
#include "platform/platform.h"

#if !ROOTCHECKER_KERNEL_CALLS
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

long rootchecker_open_for_reading(const char* path, int flags) {
  const int fd = ::open(path, flags);
  return fd >= 0 ? fd : -errno;
}

long rootchecker_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

// Nothing: these builds take the software cipher on ARM.
uintptr_t rootchecker_auxv_value(uintptr_t) { return 0; }

#if defined(__linux__) && defined(ROOTCHECKER_TEST_THROUGH_LIBC)
long rootchecker_sigprocmask(int how, const kernel_sigset* set,
                             kernel_sigset* old) {
  return syscall(__NR_rt_sigprocmask, how, set, old, sizeof(kernel_sigset)) == 0
             ? 0
             : -errno;
}
#else
// sigset_t's layout is the C library's own: converted signal by signal.
long rootchecker_sigprocmask(int how, const kernel_sigset* set,
                             kernel_sigset* old) {
  sigset_t wanted, before;
  sigemptyset(&wanted);
  sigemptyset(&before);
  for (int signal = 1; signal <= 64 && signal < NSIG; ++signal) {
    if (set != nullptr && (*set >> (signal - 1) & 1) != 0) {
      sigaddset(&wanted, signal);
    }
  }
  const int error =
      pthread_sigmask(how, set != nullptr ? &wanted : nullptr, &before);
  if (error != 0) return -error;
  if (old != nullptr) {
    *old = 0;
    for (int signal = 1; signal <= 64 && signal < NSIG; ++signal) {
      if (sigismember(&before, signal) == 1) {
        *old |= kernel_sigset{1} << (signal - 1);
      }
    }
  }
  return 0;
}
#endif
#endif  // !ROOTCHECKER_KERNEL_CALLS
