// x86-64: the system call instruction, the vector registers, the stack, cpuid.
// Included through platform/arch.h only.
#ifndef ROOTCHECKER_PLATFORM_ARCH_X86_64_H
#define ROOTCHECKER_PLATFORM_ARCH_X86_64_H

#include <cpuid.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "platform/platform.h"

constexpr int kArchLargeFile = 0;  // implied on 64-bit ABIs

// The number in rax, the arguments in rdi, rsi, rdx, r10; the kernel
// clobbers rcx and r11.
inline long kernel_call(long number, long a, long b, long c, long d) {
  long result = number;
  register long r10 __asm__("r10") = d;
  __asm__ __volatile__("syscall"
                       : "+a"(result)
                       : "D"(a), "S"(b), "d"(c), "r"(r10)
                       : "rcx", "r11", "memory", "cc");
  return result;
}

inline void clear_vector_registers() {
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
}

// rt_sigprocmask(SIG_SETMASK, mask, NULL, 8) with every general register
// zeroed but the call's own and the stack and frame pointers.
inline long set_mask_clearing_registers(const kernel_sigset* mask) {
  long result = __NR_rt_sigprocmask;
  register long how __asm__("rdi") = 2;  // SIG_SETMASK
  register const kernel_sigset* set __asm__("rsi") = mask;
  register long old __asm__("rdx") = 0;
  register long size __asm__("r10") = sizeof *mask;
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
  return result;
}

// Zeroes `bytes` below the stack pointer, with the stack pointer lowered over
// them meanwhile (memcheck holds a store below it to be invalid).
template <unsigned bytes>
inline void zero_below_stack_pointer() {
  uintptr_t end, at;
  __asm__ __volatile__(
      "movq %%rsp, %0\n\t"
      "subq %2, %%rsp\n\t"
      "movq %%rsp, %1\n"
      "1:\n\t"
      "movq $0, (%1)\n\t"
      "addq $8, %1\n\t"
      "cmpq %0, %1\n\t"
      "jb 1b\n\t"
      "movq %0, %%rsp"
      : "=&r"(end), "=&r"(at)
      : "i"(bytes)
      : "memory", "cc");
}

// Leaf 1 is there on every x86-64 CPU. The bits are combined, not tested one
// by one: the cipher's code holds no conditional move (tests/consttime),
// this function included, although nothing here is secret.
inline bool cpu_reports_aes() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  (void)eax;
  (void)ebx;
  return ((ecx & bit_AES) != 0) & ((edx & bit_SSE2) != 0);
}

#endif  // ROOTCHECKER_PLATFORM_ARCH_X86_64_H
