// The system calls of platform/platform.h, made by the library itself on
// Linux. platform/libc.cpp has the same calls through the C library.
#include "platform/platform.h"

#if ROOTCHECKER_KERNEL_CALLS
#include <errno.h>
#include <fcntl.h>

#include "platform/arch.h"
#include "platform/secure_wipe.h"

namespace {

constexpr long kCurrentDirectory = -100;  // AT_FDCWD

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
                     reinterpret_cast<long>(path), flags | kArchLargeFile, 0);
}

long rootchecker_close(int fd) { return kernel_call(__NR_close, fd, 0, 0, 0); }

long rootchecker_sigprocmask(int how, const kernel_sigset* set,
                             kernel_sigset* old) {
  return kernel_call(__NR_rt_sigprocmask, how, reinterpret_cast<long>(set),
                     reinterpret_cast<long>(old), sizeof(kernel_sigset));
}

#endif  // ROOTCHECKER_KERNEL_CALLS
