// arm64: the system call instruction, the vector registers, the stack, the
// kernel's word on AES. Included through platform/arch.h only.
#ifndef ROOTCHECKER_PLATFORM_ARCH_AARCH64_H
#define ROOTCHECKER_PLATFORM_ARCH_AARCH64_H

#include <stdint.h>
#include <sys/syscall.h>

#include "platform/platform.h"

constexpr int kArchLargeFile = 0;  // implied on 64-bit ABIs

// The number in x8, the arguments in x0 to x3, the result in x0.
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

inline void clear_vector_registers() {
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
}

// rt_sigprocmask(SIG_SETMASK, mask, NULL, 8) with every general register
// zeroed but the call's own, the frame pointer and the link register (and
// x18 on Android, which reserves it for the shadow call stack).
inline long set_mask_clearing_registers(const kernel_sigset* mask) {
  register long result __asm__("x0") = 2;  // SIG_SETMASK
  register const kernel_sigset* set __asm__("x1") = mask;
  register long old __asm__("x2") = 0;
  register long size __asm__("x3") = sizeof *mask;
  register long number __asm__("x8") = __NR_rt_sigprocmask;
  __asm__ __volatile__(
      "mov x4, xzr\n\tmov x5, xzr\n\tmov x6, xzr\n\tmov x7, xzr\n\t"
      "mov x9, xzr\n\tmov x10, xzr\n\tmov x11, xzr\n\tmov x12, xzr\n\t"
      "mov x13, xzr\n\tmov x14, xzr\n\tmov x15, xzr\n\tmov x16, xzr\n\t"
      "mov x17, xzr\n\t"
#if !defined(__ANDROID__)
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
  return result;
}

// Zeroes `bytes` below the stack pointer, with the stack pointer lowered over
// them meanwhile (there is no red zone).
template <unsigned bytes>
inline void zero_below_stack_pointer() {
  uintptr_t end, at;
  __asm__ __volatile__(
      "mov %0, sp\n\t"
      "sub sp, sp, %2\n\t"
      "mov %1, sp\n"
      "1:\n\t"
      "stp xzr, xzr, [%1], #16\n\t"
      "cmp %1, %0\n\t"
      "b.lo 1b\n\t"
      "mov sp, %0"
      : "=&r"(end), "=&r"(at)
      : "r"(static_cast<uintptr_t>(bytes))
      : "memory", "cc");
}

// AT_HWCAP's AES bit.
inline bool cpu_reports_aes() {
  constexpr uintptr_t kHwcap = 16;    // AT_HWCAP
  constexpr uintptr_t kAes = 1 << 3;  // HWCAP_AES
  return (rootchecker_auxv_value(kHwcap) & kAes) != 0;
}

#endif  // ROOTCHECKER_PLATFORM_ARCH_AARCH64_H
