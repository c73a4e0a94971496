// The header of the architecture being built for, on Linux. Elsewhere (a
// host build of the tools on macOS, say) there is none: no register clearing,
// no AES instructions, and the stack wiped through an array.
#ifndef ROOTCHECKER_PLATFORM_ARCH_H
#define ROOTCHECKER_PLATFORM_ARCH_H

#include "platform/platform.h"

#if !defined(__linux__)
#define ROOTCHECKER_ARCH 0
inline void clear_vector_registers() {}
inline bool cpu_reports_aes() { return false; }
#elif defined(__x86_64__)
#include "platform/arch-x86_64.h"
#elif defined(__i386__)
#include "platform/arch-i386.h"
#elif defined(__aarch64__)
#include "platform/arch-aarch64.h"
#elif defined(__arm__)
#include "platform/arch-arm.h"
#else
#error "no system calls for this architecture"
#endif

#ifndef ROOTCHECKER_ARCH
#define ROOTCHECKER_ARCH 1
#endif

#endif  // ROOTCHECKER_PLATFORM_ARCH_H
