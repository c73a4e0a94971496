#include "native/kernel.h"

#include "native/secure_wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#if ROOTCHECKER_KERNEL_CALLS
#include <sys/syscall.h>

namespace {

#if defined(__i386__)
constexpr int kLargeFile = 0100000;
#elif defined(__arm__)
constexpr int kLargeFile = 0400000;
#else
constexpr int kLargeFile = 0;  // implied on 64-bit ABIs
#endif

constexpr long kCurrentDirectory = -100;  // AT_FDCWD

#if defined(__x86_64__)
inline long kernel_call(long number, long a, long b, long c, long d) {
  long result = number;
  register long r10 __asm__("r10") = d;
  __asm__ __volatile__("syscall"
                       : "+a"(result)
                       : "D"(a), "S"(b), "d"(c), "r"(r10)
                       : "rcx", "r11", "memory", "cc");
  return result;
}
#elif defined(__i386__)
inline long kernel_call(long number, long a, long b, long c, long d) {
  long result = number;
  const uintptr_t entry = rootchecker_x86_entry();
  __asm__ __volatile__("call *%[entry]"
                       : "+a"(result)
                       : "b"(a), "c"(b), "d"(c), "S"(d), [entry] "D"(entry)
                       : "memory", "cc");
  return result;
}
#elif defined(__aarch64__)
inline long kernel_call(long number, long a, long b, long c, long d) {
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x8 __asm__("x8") = number;
  __asm__ __volatile__("svc #0"
                       : "+r"(x0)
                       : "r"(x1), "r"(x2), "r"(x3), "r"(x8)
                       : "memory", "cc");
  return x0;
}
#elif defined(__arm__)
// r7 carries the number but is the frame pointer in Thumb code: it waits in
// ip meanwhile.
inline long kernel_call(long number, long a, long b, long c, long d) {
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ __volatile__("mov ip, r7\n\tmov r7, %[number]\n\tsvc #0\n\tmov r7, ip"
                       : "+r"(r0)
                       : "r"(r1), "r"(r2), "r"(r3), [number] "r"(number)
                       : "ip", "memory", "cc");
  return r0;
}
#else
#error "no system calls for this architecture"
#endif

}  // namespace

#if defined(__i386__)
// int $0x80 as a function that the entry's callers can call like the vDSO's.
__asm__(
    ".pushsection .text\n\t"
    ".p2align 4\n\t"
    ".globl rootchecker_int80\n\t"
    ".hidden rootchecker_int80\n\t"
    ".type rootchecker_int80, @function\n"
    "rootchecker_int80:\n\t"
    "int $0x80\n\t"
    "ret\n\t"
    ".size rootchecker_int80, .-rootchecker_int80\n\t"
    ".popsection");

namespace {

inline long int80_call(long number, long a, long b, long c) {
  long result = number;
  __asm__ __volatile__("int $0x80"
                       : "+a"(result)
                       : "b"(a), "c"(b), "d"(c)
                       : "memory", "cc");
  return result;
}

}  // namespace
#endif  // __i386__

namespace {

// The auxiliary vector's reads. On 32-bit x86 kernel_call goes through the
// entry that the vector names, so the vector is read with int $0x80.
inline long auxv_call(long number, long a, long b, long c) {
#if defined(__i386__)
  return int80_call(number, a, b, c);
#else
  return kernel_call(number, a, b, c, 0);
#endif
}

}  // namespace

// /proc/self/auxv, a page at most, read 8 entries at a time.
uintptr_t rootchecker_auxv_value(uintptr_t type) {
  const long fd = auxv_call(__NR_openat, kCurrentDirectory,
                            reinterpret_cast<long>("/proc/self/auxv"),
                            O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uintptr_t vector[16];  // 8 pairs of type and value
  uintptr_t value = 0;
  bool done = false;
  while (!done) {
    uint32_t filled = 0;
    while (filled < sizeof vector) {
      const long n =
          auxv_call(__NR_read, fd,
                    reinterpret_cast<long>(vector) + static_cast<long>(filled),
                    static_cast<long>(sizeof vector - filled));
      if (n == -EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<uint32_t>(n);
    }
    const uint32_t pairs = filled / (2 * sizeof(uintptr_t));
    done = pairs < 8;  // the end of the file, or an error
    for (uint32_t i = 0; i < pairs; ++i) {
      if (vector[2 * i] == 0) {  // AT_NULL
        done = true;
        break;
      }
      if (vector[2 * i] == type) {
        value = vector[2 * i + 1];
        done = true;
        break;
      }
    }
  }
  auxv_call(__NR_close, fd, 0, 0);
  // Not secret, but the first call would leave more on the stack than the
  // others (AT_RANDOM's address among it).
  secure_wipe(vector, sizeof vector);
  return value;
}

#if defined(__i386__)
namespace {

// AT_SYSINFO: read from /proc/self/auxv, as getauxval would put a libc export
// back on the path.
uintptr_t read_x86_entry() {
  constexpr uintptr_t kSysinfo = 32;  // AT_SYSINFO
  const uintptr_t entry = rootchecker_auxv_value(kSysinfo);
  return entry != 0 ? entry : reinterpret_cast<uintptr_t>(&rootchecker_int80);
}

// The one value the library keeps: the kernel hands the entry to the process
// only at exec, so it is looked up on first use (nothing runs at load) and
// kept, as it never changes. Threads that race here find the same value.
uintptr_t g_x86_entry = 0;

}  // namespace

uintptr_t rootchecker_x86_entry() {
  uintptr_t entry = __atomic_load_n(&g_x86_entry, __ATOMIC_ACQUIRE);
  if (entry == 0) {
    entry = read_x86_entry();
    __atomic_store_n(&g_x86_entry, entry, __ATOMIC_RELEASE);
  }
  return entry;
}
#endif  // __i386__

long rootchecker_open_for_reading(const char* path, int flags) {
  return kernel_call(__NR_openat, kCurrentDirectory,
                     reinterpret_cast<long>(path), flags | kLargeFile, 0);
}

long rootchecker_close(int fd) { return kernel_call(__NR_close, fd, 0, 0, 0); }

long rootchecker_sigprocmask(int how, const kernel_sigset* set,
                             kernel_sigset* old) {
  return kernel_call(__NR_rt_sigprocmask, how, reinterpret_cast<long>(set),
                     reinterpret_cast<long>(old), sizeof(kernel_sigset));
}

#else  // !ROOTCHECKER_KERNEL_CALLS
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

long rootchecker_open_for_reading(const char* path, int flags) {
  const int fd = ::open(path, flags);
  return fd >= 0 ? fd : -errno;
}

long rootchecker_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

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
#endif  // ROOTCHECKER_KERNEL_CALLS
