// The library's ground floor: what it asks of the kernel and of the CPU,
// made by the library itself. Above it, native/ (the JNI boundary, the root
// check, the password) and cipher/ (AES); below it, one header per
// architecture (arch-*.h), each call inline with its registers named.
//
// A hook on the C library's exports (a preloaded library, an instrumentation
// toolkit) is the usual way to defeat a root check: whatever goes through
// libc's open, fopen or syscall, the hook answers. These calls go straight to
// the kernel, so no libc export is on the probe's path or the key's.
//
// Each call returns what the kernel returns: a non-negative result, or
// -errno. errno is not touched.
#ifndef ROOTCHECKER_PLATFORM_PLATFORM_H
#define ROOTCHECKER_PLATFORM_PLATFORM_H

#include <stdint.h>

// The kernel's signal set: 64 signals on every ABI the library builds for.
using kernel_sigset = uint64_t;

// Linux's own calls where there is Linux; POSIX's elsewhere (a host build of
// the tools on macOS, say), and on Linux too with ROOTCHECKER_POSIX_ONLY (for
// tests only) or ROOTCHECKER_TEST_THROUGH_LIBC (only for showing the fault:
// the library through libc, as a hook sees it). platform/libc.cpp has those.
#if defined(__linux__) && !defined(ROOTCHECKER_POSIX_ONLY) && \
    !defined(ROOTCHECKER_TEST_THROUGH_LIBC)
#define ROOTCHECKER_KERNEL_CALLS 1
#else
#define ROOTCHECKER_KERNEL_CALLS 0
#endif

extern "C" {

// openat(AT_FDCWD, path, flags): the probe's open, for reading. On 32-bit
// ABIs O_LARGEFILE is added, as libc's open does, so that a file over 2 GiB
// opens.
long rootchecker_open_for_reading(const char* path, int flags);

// close(fd). Not retried on EINTR: Linux frees the descriptor whatever close
// returns.
long rootchecker_close(int fd);

// rt_sigprocmask(how, set, old, 8).
long rootchecker_sigprocmask(int how, const kernel_sigset* set,
                             kernel_sigset* old);

// The value of the auxiliary vector's entry `type` (AT_HWCAP, say), read from
// /proc/self/auxv as getauxval would give it; 0 where the vector has no such
// entry or cannot be read, and in builds whose calls go through libc.
uintptr_t rootchecker_auxv_value(uintptr_t type);

#if defined(__i386__)
// The address to call for a system call on 32-bit x86: the vDSO's
// __kernel_vsyscall (AT_SYSINFO), the kernel's fast entry, or, where the
// process has none (qemu-user, a kernel without a vDSO), a stub that runs
// int $0x80. Call it with the number in eax and the arguments in ebx, ecx,
// edx, esi, edi: it keeps every register but eax. Only in builds that make
// their own calls (ROOTCHECKER_KERNEL_CALLS).
uintptr_t rootchecker_x86_entry();

// The int $0x80 stub, called the same way.
__attribute__((visibility("hidden"))) void rootchecker_int80();
#endif

}  // extern "C"

// Whether the CPU has AES instructions that this build can use: cpuid's AES
// and SSE2 bits on x86; AT_HWCAP's AES bit on arm64, AT_HWCAP2's on 32-bit
// ARM (read by the library itself: getauxval would be a libc import, and
// builds whose calls go through libc say no there). Asks on every call.
bool cpu_has_aes_instructions();

#endif  // ROOTCHECKER_PLATFORM_PLATFORM_H
