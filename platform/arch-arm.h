// 32-bit ARM: the system call instruction, the vector registers, the stack,
// the kernel's word on AES. Included through platform/arch.h only.
//
// r7 carries a call's number but is the frame pointer in Thumb code: it
// waits in ip meanwhile.
#ifndef ROOTCHECKER_PLATFORM_ARCH_ARM_H
#define ROOTCHECKER_PLATFORM_ARCH_ARM_H

#include <stdint.h>
#include <sys/syscall.h>

#include "platform/platform.h"

constexpr int kArchLargeFile = 0400000;  // O_LARGEFILE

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

// vmov from a core register: a VFPv3-D16 build has no NEON to zero with, and
// no d16 and up. With NEON (the NDK's default) clang keeps cipher state in
// d16 to d31 too.
inline void clear_vector_registers() {
#if defined(__ARM_FP)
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

// rt_sigprocmask(SIG_SETMASK, mask, NULL, 8) with every general register
// zeroed but the call's own, the stack pointer and r11 (the frame pointer in
// ARM code).
inline long set_mask_clearing_registers(const kernel_sigset* mask) {
  register long result __asm__("r0") = 2;  // SIG_SETMASK
  register const kernel_sigset* set __asm__("r1") = mask;
  register long old __asm__("r2") = 0;
  register long size __asm__("r3") = sizeof *mask;
  __asm__ __volatile__(
      "mov ip, r7\n\tmov r7, %[number]\n\t"
      "mov r4, #0\n\tmov r5, #0\n\tmov r6, #0\n\tmov r8, #0\n\t"
      "mov r9, #0\n\tmov r10, #0\n\tmov lr, #0\n\t"
      "svc #0\n\t"
      "mov r7, ip"
      : "+r"(result)
      : "r"(set), "r"(old), "r"(size), [number] "i"(__NR_rt_sigprocmask)
      : "r4", "r5", "r6", "r8", "r9", "r10", "r12", "r14", "memory", "cc");
  return result;
}

// Zeroes `bytes` below the stack pointer, with the stack pointer lowered over
// them meanwhile (there is no red zone).
template <unsigned bytes>
inline void zero_below_stack_pointer() {
  uintptr_t end, at, zero;
  __asm__ __volatile__(
      "mov %0, sp\n\t"
      "sub sp, sp, %3\n\t"
      "mov %1, sp\n\t"
      "mov %2, #0\n"
      "1:\n\t"
      "str %2, [%1], #4\n\t"
      "cmp %1, %0\n\t"
      "blo 1b\n\t"
      "mov sp, %0"
      : "=&r"(end), "=&r"(at), "=&r"(zero)
      : "r"(static_cast<uintptr_t>(bytes))
      : "memory", "cc");
}

// AT_HWCAP2's AES bit.
inline bool cpu_reports_aes() {
  constexpr uintptr_t kHwcap2 = 26;   // AT_HWCAP2
  constexpr uintptr_t kAes = 1 << 0;  // HWCAP2_AES
  return (rootchecker_auxv_value(kHwcap2) & kAes) != 0;
}

#endif  // ROOTCHECKER_PLATFORM_ARCH_ARM_H
