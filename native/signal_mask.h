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
// The mask is set with the rt_sigprocmask system call itself (native/kernel.h)
// and a 64-bit set: on Android the runtime's signal chain removes the signals
// it claims (SIGSEGV among them) from any mask set through libc's sigprocmask
// or pthread_sigmask, bionic's 32-bit pthread_sigmask below API 28 takes a
// 32-bit set that cannot name the real-time signals, and a hook on libc's
// exports could fail the call or see the mask. Nothing between the two calls
// may call into the JVM.
#ifndef ROOTCHECKER_NATIVE_SIGNAL_MASK_H
#define ROOTCHECKER_NATIVE_SIGNAL_MASK_H

#include <signal.h>
#include <stdint.h>

#include "native/kernel.h"

#if ROOTCHECKER_KERNEL_CALLS
#include <sys/syscall.h>
#elif defined(ROOTCHECKER_TEST_THROUGH_LIBC)
#include <sys/syscall.h>
#include <unistd.h>
#endif

constexpr kernel_sigset signal_bit(int signal) {
  return kernel_sigset{1} << (signal - 1);
}

// The kernel leaves SIGKILL and SIGSTOP out of any mask by itself.
constexpr kernel_sigset kAllSignals = ~kernel_sigset{0};

// Zeroes every vector register, the callee-saved ones too (their callers'
// values come back from the stack on return). The cipher leaves round keys in
// them, and the next signal frame or lazy binding that saves them would
// write those keys to memory.
inline void clear_vector_registers() {
#if defined(__x86_64__)
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
            "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
            "xmm15");
#elif defined(__i386__) && defined(__SSE2__)
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#elif defined(__aarch64__)
  __asm__ __volatile__(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\t"
      "movi v3.16b, #0\n\tmovi v4.16b, #0\n\tmovi v5.16b, #0\n\t"
      "movi v6.16b, #0\n\tmovi v7.16b, #0\n\tmovi v8.16b, #0\n\t"
      "movi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\t"
      "movi v15.16b, #0\n\tmovi v16.16b, #0\n\tmovi v17.16b, #0\n\t"
      "movi v18.16b, #0\n\tmovi v19.16b, #0\n\tmovi v20.16b, #0\n\t"
      "movi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\t"
      "movi v27.16b, #0\n\tmovi v28.16b, #0\n\tmovi v29.16b, #0\n\t"
      "movi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10",
            "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19",
            "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28",
            "v29", "v30", "v31");
#elif defined(__arm__) && defined(__ARM_FP)
  // vmov from a core register: a VFPv3-D16 build has no NEON to zero with,
  // and no d16 and up. With NEON (the NDK's default) clang keeps cipher state
  // in d16 to d31 too.
  const uint32_t zero = 0;
  __asm__ __volatile__(
      "vmov d0, %[zero], %[zero]\n\tvmov d1, %[zero], %[zero]\n\t"
      "vmov d2, %[zero], %[zero]\n\tvmov d3, %[zero], %[zero]\n\t"
      "vmov d4, %[zero], %[zero]\n\tvmov d5, %[zero], %[zero]\n\t"
      "vmov d6, %[zero], %[zero]\n\tvmov d7, %[zero], %[zero]\n\t"
      "vmov d8, %[zero], %[zero]\n\tvmov d9, %[zero], %[zero]\n\t"
      "vmov d10, %[zero], %[zero]\n\tvmov d11, %[zero], %[zero]\n\t"
      "vmov d12, %[zero], %[zero]\n\tvmov d13, %[zero], %[zero]\n\t"
      "vmov d14, %[zero], %[zero]\n\tvmov d15, %[zero], %[zero]"
      :
      : [zero] "r"(zero)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10",
        "d11", "d12", "d13", "d14", "d15");
#if defined(__ARM_NEON)
  __asm__ __volatile__(
      "vmov.i32 q8, #0\n\tvmov.i32 q9, #0\n\tvmov.i32 q10, #0\n\t"
      "vmov.i32 q11, #0\n\tvmov.i32 q12, #0\n\tvmov.i32 q13, #0\n\t"
      "vmov.i32 q14, #0\n\tvmov.i32 q15, #0" ::
          : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24",
            "d25", "d26", "d27", "d28", "d29", "d30", "d31");
#endif
#endif
}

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

#if ROOTCHECKER_KERNEL_CALLS
// Zeroes every general-purpose and vector register that a call may clobber,
// and the callee-saved ones (the compiler saves and restores the caller's
// values around the asm), then sets the thread's mask back with the system
// call itself: a C library wrapper would move stale values into registers
// that the frame of a signal delivered on the way out records. Left as they
// are: the stack and frame pointers, the link register, and the system call's
// own arguments (a pointer to the mask and three constants). The key and the
// cipher never live in the frame pointer: they run in functions of their own
// (build_key, run_cipher), which give callee-saved registers back as they
// found them.
inline void restore_signal_mask(const kernel_sigset& caller_mask) {
#ifdef ROOTCHECKER_TEST_WITHOUT_REGISTER_WIPE  // only for showing the fault
  rootchecker_sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
#elif defined(ROOTCHECKER_TEST_WITHOUT_SIGNAL_MASK)
  (void)caller_mask;
#else
  // Its own asm: the call's asm below has no general register to spare on
  // 32-bit ARM. Between the two the compiler has nothing to compute.
  clear_vector_registers();
#if defined(__x86_64__)
  long result = __NR_rt_sigprocmask;
  register long how __asm__("rdi") = SIG_SETMASK;
  register const kernel_sigset* set __asm__("rsi") = &caller_mask;
  register long old __asm__("rdx") = 0;
  register long size __asm__("r10") = sizeof caller_mask;
  __asm__ __volatile__(
      "xorl %%ebx, %%ebx\n\txorl %%ecx, %%ecx\n\t"
      "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r11d, %%r11d\n\t"
      "xorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"
      "xorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d\n\t"
      "syscall"
      : "+a"(result)
      : "r"(how), "r"(set), "r"(old), "r"(size)
      : "rbx", "rcx", "r8", "r9", "r11", "r12", "r13", "r14", "r15", "memory",
        "cc");
#elif defined(__i386__)
  // Through the kernel's fast entry (or int $0x80 where there is none), which
  // keeps every register but eax; edi holds its address, nothing secret.
  long result = __NR_rt_sigprocmask;
  const uintptr_t entry = rootchecker_x86_entry();
  __asm__ __volatile__("call *%[entry]"
                       : "+a"(result)
                       : "b"(SIG_SETMASK), "c"(&caller_mask), "d"(0),
                         "S"(sizeof caller_mask), [entry] "D"(entry)
                       : "memory", "cc");
#elif defined(__aarch64__)
  register long result __asm__("x0") = SIG_SETMASK;
  register const kernel_sigset* set __asm__("x1") = &caller_mask;
  register long old __asm__("x2") = 0;
  register long size __asm__("x3") = sizeof caller_mask;
  register long number __asm__("x8") = __NR_rt_sigprocmask;
  __asm__ __volatile__(
      "mov x4, xzr\n\tmov x5, xzr\n\tmov x6, xzr\n\tmov x7, xzr\n\t"
      "mov x9, xzr\n\tmov x10, xzr\n\tmov x11, xzr\n\tmov x12, xzr\n\t"
      "mov x13, xzr\n\tmov x14, xzr\n\tmov x15, xzr\n\tmov x16, xzr\n\t"
      "mov x17, xzr\n\t"
#if !defined(__ANDROID__)  // Android reserves x18 (the shadow call stack)
      "mov x18, xzr\n\t"
#endif
      "mov x19, xzr\n\tmov x20, xzr\n\tmov x21, xzr\n\tmov x22, xzr\n\t"
      "mov x23, xzr\n\tmov x24, xzr\n\tmov x25, xzr\n\tmov x26, xzr\n\t"
      "mov x27, xzr\n\tmov x28, xzr\n\t"
      "svc #0"
      : "+r"(result)
      : "r"(set), "r"(old), "r"(size), "r"(number)
      : "x4", "x5", "x6", "x7", "x9", "x10", "x11", "x12", "x13", "x14", "x15",
        "x16", "x17",
#if !defined(__ANDROID__)
        "x18",
#endif
        "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
        "memory", "cc");
#elif defined(__arm__)
  // r7 carries the call's number but is the frame pointer in Thumb code: it
  // waits in ip meanwhile. r11 (the frame pointer in ARM code) is left alone.
  register long result __asm__("r0") = SIG_SETMASK;
  register const kernel_sigset* set __asm__("r1") = &caller_mask;
  register long old __asm__("r2") = 0;
  register long size __asm__("r3") = sizeof caller_mask;
  __asm__ __volatile__(
      "mov ip, r7\n\tmov r7, %[number]\n\t"
      "mov r4, #0\n\tmov r5, #0\n\tmov r6, #0\n\tmov r8, #0\n\t"
      "mov r9, #0\n\tmov r10, #0\n\tmov lr, #0\n\t"
      "svc #0\n\t"
      "mov r7, ip"
      : "+r"(result)
      : "r"(set), "r"(old), "r"(size), [number] "i"(__NR_rt_sigprocmask)
      : "r4", "r5", "r6", "r8", "r9", "r10", "r12", "r14", "memory", "cc");
#else
#error "restore_signal_mask: no register wipe for this architecture"
#endif
#endif
}
#else
// No register wipe here: this branch serves the tools' builds on hosts other
// than Linux, and the controls.
inline void restore_signal_mask(const kernel_sigset& caller_mask) {
#ifndef ROOTCHECKER_TEST_WITHOUT_SIGNAL_MASK
#if defined(ROOTCHECKER_TEST_THROUGH_LIBC)
  syscall(__NR_rt_sigprocmask, SIG_SETMASK, &caller_mask, nullptr,
          sizeof caller_mask);
#else
  rootchecker_sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
#endif
#else
  (void)caller_mask;
#endif
}
#endif

#endif  // ROOTCHECKER_NATIVE_SIGNAL_MASK_H
