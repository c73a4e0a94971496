// Wiping and copying of secrets by the library's own code: libc's memset and
// memcpy are exports that a hook can replace, and a hook handed the buffer
// before the wipe is handed the key. And the wipe of the stack below the
// caller, where a callee's frames were.
#ifndef ROOTCHECKER_PLATFORM_SECURE_WIPE_H
#define ROOTCHECKER_PLATFORM_SECURE_WIPE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/arch.h"

#if defined(ROOTCHECKER_TEST_THROUGH_LIBC)  // only for showing the fault
#include <string.h>
#endif

// A word that may sit at any address and alias anything.
typedef uintptr_t __attribute__((aligned(1), may_alias)) unaligned_word;

// secure_wipe overwrites `size` bytes at `p` with zeros, also when the memory
// is freed or goes out of scope right after. The empty asm in the loop hides
// where the next store goes, so the compiler cannot turn the loop back into a
// call to memset; the last one takes `p` and clobbers memory, so the zeros
// count as read and are not dropped as dead stores.
inline void secure_wipe(void* p, size_t size) {
#if defined(ROOTCHECKER_TEST_THROUGH_LIBC)
  memset(p, 0, size);
#else
  auto* bytes = static_cast<unsigned char*>(p);
  for (; size >= sizeof(uintptr_t); size -= sizeof(uintptr_t)) {
    *reinterpret_cast<unaligned_word*>(bytes) = 0;
    bytes += sizeof(uintptr_t);
    __asm__("" : "+r"(bytes));
  }
  for (; size > 0; --size) {
    *bytes++ = 0;
    __asm__("" : "+r"(bytes));
  }
#endif
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// copy_bytes copies `size` bytes from `from` to `to` (which do not overlap)
// in the same way, for buffers that hold or will hold a secret.
inline void copy_bytes(void* to, const void* from, size_t size) {
#if defined(ROOTCHECKER_TEST_THROUGH_LIBC)
  memcpy(to, from, size);
#else
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  for (; size >= sizeof(uintptr_t); size -= sizeof(uintptr_t)) {
    *reinterpret_cast<unaligned_word*>(out) =
        *reinterpret_cast<const unaligned_word*>(in);
    out += sizeof(uintptr_t);
    in += sizeof(uintptr_t);
    __asm__("" : "+r"(out), "+r"(in));
  }
  for (; size > 0; --size) {
    *out++ = *in++;
    __asm__("" : "+r"(out), "+r"(in));
  }
#endif
}

// wipe_below_stack_pointer zeroes `bytes` of stack below the caller's stack
// pointer: the frames of the functions it called last. Straight below the
// stack pointer, not into a local array: an array leaves holes between
// itself, the stack protector's slot and the return address (a leaf's
// red-zone spill of the AES-NI path sat in one). Elsewhere, and in the
// control build that wipes through libc, an array it is, holes and all.
template <unsigned bytes>
__attribute__((always_inline)) inline void wipe_below_stack_pointer() {
#if ROOTCHECKER_ARCH && !defined(ROOTCHECKER_TEST_THROUGH_LIBC)
  zero_below_stack_pointer<bytes>();
#else
  uint8_t below[bytes];
  secure_wipe(below, sizeof below);
#endif
}

#endif  // ROOTCHECKER_PLATFORM_SECURE_WIPE_H
