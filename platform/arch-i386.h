// 32-bit x86: the kernel's entry, the vector registers, the stack, cpuid.
// Included through platform/arch.h only.
//
// A system call goes through the vDSO's __kernel_vsyscall where the process
// has one (rootchecker_x86_entry), int $0x80 otherwise; either keeps every
// register but eax. The number in eax, the arguments in ebx, ecx, edx, esi.
#ifndef ROOTCHECKER_PLATFORM_ARCH_I386_H
#define ROOTCHECKER_PLATFORM_ARCH_I386_H

#include <cpuid.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "platform/platform.h"

constexpr int kArchLargeFile = 0100000;  // O_LARGEFILE

// The entry's address waits in edi, which the entry keeps.
inline long kernel_call(long number, long a, long b, long c, long d) {
  long result = number;
  const uintptr_t entry = rootchecker_x86_entry();
  __asm__ __volatile__("call *%[entry]"
                       : "+a"(result)
                       : "b"(a), "c"(b), "d"(c), "S"(d), [entry] "D"(entry)
                       : "memory", "cc");
  return result;
}

// int $0x80 itself: for reading the auxiliary vector, which names the entry.
inline long int80_call(long number, long a, long b, long c) {
  long result = number;
  __asm__ __volatile__("int $0x80"
                       : "+a"(result)
                       : "b"(a), "c"(b), "d"(c)
                       : "memory", "cc");
  return result;
}

inline void clear_vector_registers() {
#if defined(__SSE2__)
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#endif
}

// rt_sigprocmask(SIG_SETMASK, mask, NULL, 8). The general registers are the
// call's own arguments and the entry's address in edi, nothing secret.
inline long set_mask_clearing_registers(const kernel_sigset* mask) {
  long result = __NR_rt_sigprocmask;
  const uintptr_t entry = rootchecker_x86_entry();
  __asm__ __volatile__("call *%[entry]"
                       : "+a"(result)
                       : "b"(2 /* SIG_SETMASK */), "c"(mask), "d"(0),
                         "S"(sizeof *mask), [entry] "D"(entry)
                       : "memory", "cc");
  return result;
}

// Zeroes `bytes` below the stack pointer, with the stack pointer lowered over
// them meanwhile (memcheck holds a store below it to be invalid).
template <unsigned bytes>
inline void zero_below_stack_pointer() {
  uintptr_t end, at;
  __asm__ __volatile__(
      "movl %%esp, %0\n\t"
      "subl %2, %%esp\n\t"
      "movl %%esp, %1\n"
      "1:\n\t"
      "movl $0, (%1)\n\t"
      "addl $4, %1\n\t"
      "cmpl %0, %1\n\t"
      "jb 1b\n\t"
      "movl %0, %%esp"
      : "=&r"(end), "=&r"(at)
      : "i"(bytes)
      : "memory", "cc");
}

// Leaf 1 is there on every CPU the ABI runs on (its baseline has SSSE3). The
// bits are combined, not tested one by one: the cipher's code holds no
// conditional move (tests/consttime), although nothing here is secret.
inline bool cpu_reports_aes() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  (void)eax;
  (void)ebx;
  return ((ecx & bit_AES) != 0) & ((edx & bit_SSE2) != 0);
}

#endif  // ROOTCHECKER_PLATFORM_ARCH_I386_H
