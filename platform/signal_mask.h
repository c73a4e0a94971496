// Holding off every signal while key material is in registers.
//
// A signal that interrupts the cipher makes the kernel save every register,
// round keys included, into a frame below the stack pointer (1-4 KB deep,
// past any fixed stack wipe) or on the thread's alternate signal stack, where
// no stack wipe reaches. Any signal can be sent at any moment (tgkill from
// another thread, kill from another process of the app's user), SIGSEGV and
// SIGTRAP as much as SIGALRM, so all of them are blocked. A signal sent
// meanwhile waits until the mask is restored, and is delivered as the
// restoring system call returns: its frame records the registers as they are
// then, so every register the key or the cipher may have touched is cleared
// first, inside the same asm that makes the call.
//
// A real fault while the mask is set (none is expected: the window reads and
// writes only the call's own buffers) is still delivered by the kernel, which
// unblocks it and resets it to its default action: the process dies without
// the app's handler (a crash reporter) seeing it.
//
// The mask is set with the rt_sigprocmask system call itself and a 64-bit
// set: on Android the runtime's signal chain removes the signals it claims
// (SIGSEGV among them) from any mask set through libc's sigprocmask or
// pthread_sigmask, bionic's 32-bit pthread_sigmask below API 28 takes a
// 32-bit set that cannot name the real-time signals, and a hook on libc's
// exports could fail the call or see the mask. Nothing between the two calls
// may call into the JVM.
#ifndef ROOTCHECKER_PLATFORM_SIGNAL_MASK_H
#define ROOTCHECKER_PLATFORM_SIGNAL_MASK_H

#include <signal.h>
#include <stdint.h>

#include "platform/arch.h"
#include "platform/platform.h"

#if defined(ROOTCHECKER_TEST_THROUGH_LIBC)
#include <sys/syscall.h>
#include <unistd.h>
#endif

constexpr kernel_sigset signal_bit(int signal) {
  return kernel_sigset{1} << (signal - 1);
}

// The kernel leaves SIGKILL and SIGSTOP out of any mask by itself.
constexpr kernel_sigset kAllSignals = ~kernel_sigset{0};

// Adds every signal to the thread's mask and keeps the mask as it was in
// `caller_mask`, for restore_signal_mask. False, with the mask unchanged, when
// the kernel refuses (a seccomp rule, say): then no key may be built.
inline bool block_all_signals(kernel_sigset* caller_mask) {
  *caller_mask = 0;
#if defined(ROOTCHECKER_TEST_WITHOUT_SIGNAL_MASK)  // only for showing the fault
  return true;
#elif defined(ROOTCHECKER_TEST_THROUGH_LIBC)  // only for showing the fault
  syscall(__NR_rt_sigprocmask, SIG_BLOCK, &kAllSignals, caller_mask,
          sizeof *caller_mask);
  return true;
#else
  return rootchecker_sigprocmask(SIG_BLOCK, &kAllSignals, caller_mask) == 0;
#endif
}

// One attempt at setting `caller_mask` back: the result of the system call.
inline long set_signal_mask_once(const kernel_sigset& caller_mask) {
#if defined(ROOTCHECKER_TEST_WITHOUT_SIGNAL_MASK)
  (void)caller_mask;
  return 0;
#elif defined(ROOTCHECKER_TEST_THROUGH_LIBC)
  syscall(__NR_rt_sigprocmask, SIG_SETMASK, &caller_mask, nullptr,
          sizeof caller_mask);
  return 0;
#elif defined(ROOTCHECKER_TEST_WITHOUT_REGISTER_WIPE) || \
    !ROOTCHECKER_KERNEL_CALLS
  // No register wipe: the control, and the tools' builds on hosts other than
  // Linux.
  return rootchecker_sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
#else
  // Every register that a call may clobber, and the callee-saved ones, are
  // zeroed in the asm that makes the call: a C library wrapper would move
  // stale values into registers that the frame of a signal delivered on the
  // way out records. The key and the cipher never live in the frame pointer:
  // they run in functions of their own, which give callee-saved registers
  // back as they found them.
  clear_vector_registers();
  return set_mask_clearing_registers(&caller_mask);
#endif
}

// Sets the thread's mask back to `caller_mask`, with one retry. False when
// the kernel refused both times (a seccomp rule that lets the block through
// and refuses the restore, say): the thread then keeps every signal blocked,
// and the caller must not hand out what it decrypted meanwhile, or a failure
// would pass for success.
[[nodiscard]] inline bool restore_signal_mask(
    const kernel_sigset& caller_mask) {
  if (set_signal_mask_once(caller_mask) == 0) return true;
  return set_signal_mask_once(caller_mask) == 0;
}

#endif  // ROOTCHECKER_PLATFORM_SIGNAL_MASK_H
