// A hook of the C library, loaded with LD_PRELOAD, doing what a hook that
// defeats a root check or collects keys does:
//  - libc's file functions fail with ENOENT for the path in
//    $ROOTCHECKER_HOOK_FAIL_PATH, and work for every other path;
//  - while armed, every fill and copy is looked at for the secret words the
//    driver gave (a fill's destination before it is filled, a copy's source);
//  - while armed, libc's ways of changing the signal mask fail with EPERM.
// Only the driver's calls between arm and disarm are the library's, so the
// findings are the library's.
//
// No header that declares a hooked function is included: their
// declarations vary with _FILE_OFFSET_BITS and _FORTIFY_SOURCE, and these
// definitions give the plain symbols.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include "hook_control.h"

// extern "C" keeps the names unmangled and default visibility keeps them exported, so the dynamic
// linker binds callers of libc's names to these definitions and the driver's dlsym(RTLD_DEFAULT,
// ...) finds the handles.
#define HOOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Read by every hooked fill, copy and mask function. While false, fills and copies count nothing
// and mask changes go on to libc. Only rootchecker_hook_arm and rootchecker_hook_disarm store it,
// and they do so atomically.
bool g_armed = false;
// Each row holds one word's 4 bytes in memory order. The bytes are compared one at a time, so a
// word is found at any alignment. Only the first g_secret_count rows are in use.
uint8_t g_secrets[kHookMaxSecretWords][4];
size_t g_secret_count = 0;
// Zeroed by arm and copied out by disarm. paths_refused grows while unarmed too, but the next arm
// clears it, so the driver only sees refusals made between arm and disarm.
HookFindings g_findings;

// Slides a 4-byte window over every offset. For a size of 10 it checks offsets 0 to 6; a size
// under 4 never matches. It returns at the first hit, so a buffer with several secret words counts
// once per call.
bool holds_secret(const void* memory, size_t size) {
  if (memory == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(memory);
  // Written as i + 4 <= size rather than i <= size - 4, so that a size under 4 cannot wrap around
  // to a huge bound.
  for (size_t i = 0; i + 4 <= size; ++i) {
    for (size_t w = 0; w < g_secret_count; ++w) {
      const uint8_t* secret = g_secrets[w];
      if (bytes[i] == secret[0] && bytes[i + 1] == secret[1] &&
          bytes[i + 2] == secret[2] && bytes[i + 3] == secret[3]) {
        return true;
      }
    }
  }
  return false;
}

// Counts the call only while armed, so the driver's own copies before arm and after disarm stay
// out of the findings. fill and move are plain loops and never come back through here.
void look_at(HookedMemoryFunction function, const void* memory, size_t size) {
  if (!g_armed) return;
  ++g_findings.calls[function];
  if (holds_secret(memory, size)) ++g_findings.secret_seen[function];
}

// The fills and copies themselves: byte loops through volatile pointers,
// which no compiler turns back into a call of memset or memcpy (that call
// would come back here). Slow, and only ever a test's.
void* fill(void* destination, int value, size_t size) {
  // Writing through a volatile pointer keeps every store. The compiler cannot then recognise the
  // loop as a memset idiom and call back into this hook.
  volatile uint8_t* out = static_cast<volatile uint8_t*>(destination);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value);
  return destination;
}

// Copies forwards when the destination lies below the source, and backwards otherwise, so
// overlapping ranges copy as memmove does. With out = in + 1 and size 3, out[2] = in[2] is written
// first, before that byte is overwritten.
void* move(void* destination, const void* source, size_t size) {
  volatile uint8_t* out = static_cast<volatile uint8_t*>(destination);
  const volatile uint8_t* in = static_cast<const volatile uint8_t*>(source);
  if (out < in) {
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
  } else {
    for (size_t i = size; i > 0; --i) out[i - 1] = in[i - 1];
  }
  return destination;
}

// What _FORTIFY_SOURCE's checks do on an overflow.
void check_size(size_t size, size_t room) {
  // Runs before look_at in every _chk variant, so an overflowing call aborts without being counted
  // or performed.
  if (size > room) abort();
}

// An exact byte comparison with no normalising, so a relative path or "/a//b" never matches
// "/a/b". With "/a/b" against "/a/bc", the loop stops at a's '\0' and compares it with 'c': not
// the same.
bool same_path(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The variable is read on each call, so the driver's setenv after the hook has loaded takes effect
// at once. An unset variable or a null path lets the call through. A match counts and sets errno
// whether or not the hook is armed.
bool refused(const char* path) {
  const char* chosen = getenv(ROOTCHECKER_HOOK_FAIL_PATH);
  if (chosen == nullptr || path == nullptr || !same_path(path, chosen)) {
    return false;
  }
  ++g_findings.paths_refused;
  errno = ENOENT;
  return true;
}

// libc's own definition of `name`, the one this hook stands in front of.
template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT gives the next definition after this object in lookup order, that is libc's. There
  // is no fallback, so a name libc lacks aborts the first time it is called with a path that is
  // not refused.
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) abort();
  return reinterpret_cast<Function>(found);
}

// open's mode is read whatever the flags say: it is there when the flags
// need it, and on the ABIs tested a missing variadic argument is harmless
// garbage that open ignores.
unsigned mode_of(va_list arguments) { return va_arg(arguments, unsigned); }

}  // namespace

// --- The driver's handles ----------------------------------------------------

HOOK_EXPORT void rootchecker_hook_set_secrets(const uint8_t* words,
                                              size_t count) {
  // More words than the table holds aborts rather than keeping only some of them.
  if (count > kHookMaxSecretWords) abort();
  for (size_t w = 0; w < count; ++w) {
    for (size_t b = 0; b < 4; ++b) g_secrets[w][b] = words[4 * w + b];
  }
  // The count is set only after every row is copied, so a lookup never reads a row that has not
  // been written yet.
  g_secret_count = count;
}

HOOK_EXPORT void rootchecker_hook_arm() {
  // Zeroed before g_armed turns true, so no counter from an earlier armed period or from unarmed
  // path refusals survives.
  fill(&g_findings, 0, sizeof g_findings);
  __atomic_store_n(&g_armed, true, __ATOMIC_SEQ_CST);
}

HOOK_EXPORT void rootchecker_hook_disarm(HookFindings* findings) {
  // Cleared before the copy, so the findings copied out are those of the armed period alone.
  __atomic_store_n(&g_armed, false, __ATOMIC_SEQ_CST);
  move(findings, &g_findings, sizeof g_findings);
}

// --- Fills and copies --------------------------------------------------------

HOOK_EXPORT void* memset(void* destination, int value, size_t size) {
  // A fill is checked at its destination and before filling, because the fill is what would erase
  // a secret still lying there.
  look_at(kHookMemset, destination, size);
  return fill(destination, value, size);
}
HOOK_EXPORT void* __memset_chk(void* destination, int value, size_t size,
                               size_t room) {
  check_size(size, room);
  look_at(kHookMemsetChk, destination, size);
  return fill(destination, value, size);
}
HOOK_EXPORT void bzero(void* destination, size_t size) {
  look_at(kHookBzero, destination, size);
  fill(destination, 0, size);
}
// Shares bzero's counter: the driver's report does not tell the two names apart.
HOOK_EXPORT void __bzero(void* destination, size_t size) {
  look_at(kHookBzero, destination, size);
  fill(destination, 0, size);
}
HOOK_EXPORT void explicit_bzero(void* destination, size_t size) {
  look_at(kHookExplicitBzero, destination, size);
  fill(destination, 0, size);
}
HOOK_EXPORT void __explicit_bzero_chk(void* destination, size_t size,
                                      size_t room) {
  check_size(size, room);
  look_at(kHookExplicitBzeroChk, destination, size);
  fill(destination, 0, size);
}
HOOK_EXPORT void* memcpy(void* destination, const void* source, size_t size) {
  // A copy is checked at its source: a secret handed to a copy is what leaves the library's own
  // buffer.
  look_at(kHookMemcpy, source, size);
  return move(destination, source, size);
}
HOOK_EXPORT void* __memcpy_chk(void* destination, const void* source,
                               size_t size, size_t room) {
  check_size(size, room);
  look_at(kHookMemcpyChk, source, size);
  return move(destination, source, size);
}
HOOK_EXPORT void* memmove(void* destination, const void* source, size_t size) {
  look_at(kHookMemmove, source, size);
  return move(destination, source, size);
}
HOOK_EXPORT void* __memmove_chk(void* destination, const void* source,
                                size_t size, size_t room) {
  check_size(size, room);
  look_at(kHookMemmoveChk, source, size);
  return move(destination, source, size);
}
HOOK_EXPORT void* mempcpy(void* destination, const void* source, size_t size) {
  look_at(kHookMempcpy, source, size);
  // mempcpy returns the end of the copy. A destination at 0x1000 with a size of 16 gives 0x1010.
  return static_cast<uint8_t*>(move(destination, source, size)) + size;
}
HOOK_EXPORT void* __mempcpy(void* destination, const void* source,
                            size_t size) {
  // Counted as mempcpy, like bzero and __bzero above.
  look_at(kHookMempcpy, source, size);
  return static_cast<uint8_t*>(move(destination, source, size)) + size;
}
HOOK_EXPORT void* __mempcpy_chk(void* destination, const void* source,
                                size_t size, size_t room) {
  check_size(size, room);
  look_at(kHookMempcpyChk, source, size);
  return static_cast<uint8_t*>(move(destination, source, size)) + size;
}

#if defined(__arm__)
// The ARM EABI's names, which clang calls for 32-bit ARM. __aeabi_memset
// takes the size before the value.
#define HOOK_AEABI_FILL(name)                                        \
  HOOK_EXPORT void name(void* destination, size_t size, int value) { \
    look_at(kHookAeabiMemset, destination, size);                    \
    fill(destination, value, size);                                  \
  }
// Like the other fills, a clear is checked at its destination before it is zeroed.
#define HOOK_AEABI_CLEAR(name)                            \
  HOOK_EXPORT void name(void* destination, size_t size) { \
    look_at(kHookAeabiMemclr, destination, size);         \
    fill(destination, 0, size);                           \
  }
#define HOOK_AEABI_COPY(name, function)                                       \
  HOOK_EXPORT void name(void* destination, const void* source, size_t size) { \
    look_at(function, source, size);                                          \
    move(destination, source, size);                                          \
  }
// The 4- and 8-suffixed variants differ only in the alignment the caller promises, so they share
// the plain name's counter and code.
HOOK_AEABI_FILL(__aeabi_memset)
HOOK_AEABI_FILL(__aeabi_memset4)
HOOK_AEABI_FILL(__aeabi_memset8)
HOOK_AEABI_CLEAR(__aeabi_memclr)
HOOK_AEABI_CLEAR(__aeabi_memclr4)
HOOK_AEABI_CLEAR(__aeabi_memclr8)
HOOK_AEABI_COPY(__aeabi_memcpy, kHookAeabiMemcpy)
HOOK_AEABI_COPY(__aeabi_memcpy4, kHookAeabiMemcpy)
HOOK_AEABI_COPY(__aeabi_memcpy8, kHookAeabiMemcpy)
HOOK_AEABI_COPY(__aeabi_memmove, kHookAeabiMemmove)
HOOK_AEABI_COPY(__aeabi_memmove4, kHookAeabiMemmove)
HOOK_AEABI_COPY(__aeabi_memmove8, kHookAeabiMemmove)
#endif

// --- File functions ----------------------------------------------------------

#define HOOK_OPEN(name)                                                   \
  HOOK_EXPORT int name(const char* path, int flags, ...) {                \
    va_list arguments;                                                    \
    va_start(arguments, flags);                                           \
    const unsigned mode = mode_of(arguments);                             \
    va_end(arguments);                                                    \
    if (refused(path)) return -1;                                         \
    static const auto real = next<int (*)(const char*, int, ...)>(#name); \
    return real(path, flags, mode);                                       \
  }
HOOK_OPEN(open)
HOOK_OPEN(open64)
HOOK_OPEN(__open)
HOOK_OPEN(__open64)

#define HOOK_OPEN_2(name)                                            \
  HOOK_EXPORT int name(const char* path, int flags) {                \
    if (refused(path)) return -1;                                    \
    static const auto real = next<int (*)(const char*, int)>(#name); \
    return real(path, flags);                                        \
  }
HOOK_OPEN_2(__open_2)
HOOK_OPEN_2(__open64_2)

#define HOOK_OPENAT(name)                                                      \
  HOOK_EXPORT int name(int directory, const char* path, int flags, ...) {      \
    va_list arguments;                                                         \
    va_start(arguments, flags);                                                \
    const unsigned mode = mode_of(arguments);                                  \
    va_end(arguments);                                                         \
    if (refused(path)) return -1;                                              \
    static const auto real = next<int (*)(int, const char*, int, ...)>(#name); \
    return real(directory, path, flags, mode);                                 \
  }
HOOK_OPENAT(openat)
HOOK_OPENAT(openat64)

#define HOOK_OPENAT_2(name)                                               \
  HOOK_EXPORT int name(int directory, const char* path, int flags) {      \
    if (refused(path)) return -1;                                         \
    static const auto real = next<int (*)(int, const char*, int)>(#name); \
    return real(directory, path, flags);                                  \
  }
HOOK_OPENAT_2(__openat_2)
HOOK_OPENAT_2(__openat64_2)

#define HOOK_FOPEN(name)                                                       \
  HOOK_EXPORT void* name(const char* path, const char* mode) {                 \
    if (refused(path)) return nullptr;                                         \
    static const auto real = next<void* (*)(const char*, const char*)>(#name); \
    return real(path, mode);                                                   \
  }
HOOK_FOPEN(fopen)
HOOK_FOPEN(fopen64)

#define HOOK_ACCESS(name)                                            \
  HOOK_EXPORT int name(const char* path, int how) {                  \
    if (refused(path)) return -1;                                    \
    static const auto real = next<int (*)(const char*, int)>(#name); \
    return real(path, how);                                          \
  }
HOOK_ACCESS(access)
HOOK_ACCESS(euidaccess)
HOOK_ACCESS(eaccess)

HOOK_EXPORT int faccessat(int directory, const char* path, int how, int flags) {
  // The path check comes before libc's function is looked up, so a refused path never needs libc's
  // definition. The static is resolved once, on the first call that is not refused.
  if (refused(path)) return -1;
  static const auto real =
      next<int (*)(int, const char*, int, int)>("faccessat");
  return real(directory, path, how, flags);
}

// The stat family: the buffer's layout is libc's, passed on untouched.
#define HOOK_STAT(name)                                                \
  HOOK_EXPORT int name(const char* path, void* buffer) {               \
    if (refused(path)) return -1;                                      \
    static const auto real = next<int (*)(const char*, void*)>(#name); \
    return real(path, buffer);                                         \
  }
// Each name resolves its own libc symbol through next, so hooking a name libc does not define
// costs nothing until it is called with a path that is not refused.
HOOK_STAT(stat)
HOOK_STAT(stat64)
HOOK_STAT(lstat)
HOOK_STAT(lstat64)

#define HOOK_XSTAT(name)                                                    \
  HOOK_EXPORT int name(int version, const char* path, void* buffer) {       \
    if (refused(path)) return -1;                                           \
    static const auto real = next<int (*)(int, const char*, void*)>(#name); \
    return real(version, path, buffer);                                     \
  }
HOOK_XSTAT(__xstat)
HOOK_XSTAT(__xstat64)
HOOK_XSTAT(__lxstat)
HOOK_XSTAT(__lxstat64)

#define HOOK_FSTATAT(name)                                            \
  HOOK_EXPORT int name(int directory, const char* path, void* buffer, \
                       int flags) {                                   \
    if (refused(path)) return -1;                                     \
    static const auto real =                                          \
        next<int (*)(int, const char*, void*, int)>(#name);           \
    return real(directory, path, buffer, flags);                      \
  }
HOOK_FSTATAT(fstatat)
HOOK_FSTATAT(fstatat64)

#define HOOK_FXSTATAT(name)                                          \
  HOOK_EXPORT int name(int version, int directory, const char* path, \
                       void* buffer, int flags) {                    \
    if (refused(path)) return -1;                                    \
    static const auto real =                                         \
        next<int (*)(int, int, const char*, void*, int)>(#name);     \
    return real(version, directory, path, buffer, flags);            \
  }
HOOK_FXSTATAT(__fxstatat)
HOOK_FXSTATAT(__fxstatat64)

HOOK_EXPORT int statx(int directory, const char* path, int flags, unsigned mask,
                      void* buffer) {
  // statx gets the same path check as the stat family; its flags, mask and buffer pass to libc
  // unchanged.
  if (refused(path)) return -1;
  static const auto real =
      next<int (*)(int, const char*, int, unsigned, void*)>("statx");
  return real(directory, path, flags, mask, buffer);
}

// --- The signal mask ---------------------------------------------------------

HOOK_EXPORT long syscall(long number, ...) {
  // This is the only check applied to syscall. No path is checked here, so direct system calls
  // such as the driver's syscall(SYS_openat, ...) reach the kernel even for the chosen path.
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  // Six arguments, the most a Linux system call takes, are read whatever the number, and all six
  // are passed on to libc's syscall as they came.
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  // Only rt_sigprocmask is refused, and only while armed. The driver's thread_mask and
  // set_thread_mask run outside arm and go through. Its self-test inside arm expects -1 here and
  // masks_refused equal to 1.
  if (number == SYS_rt_sigprocmask && g_armed) {
    ++g_findings.masks_refused;
    // Failing as libc's syscall wrapper reports failures: errno set, then -1 returned.
    errno = EPERM;
    return -1;
  }
  static const auto real = next<long (*)(long, ...)>("syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Refuses every how, including a read-only query with a null set.
HOOK_EXPORT int sigprocmask(int how, const void* set, void* old) {
  if (g_armed) {
    ++g_findings.masks_refused;
    errno = EPERM;
    return -1;
  }
  static const auto real =
      next<int (*)(int, const void*, void*)>("sigprocmask");
  return real(how, set, old);
}

// pthread_sigmask reports failure by returning the error number, not -1, so errno is left
// untouched here.
HOOK_EXPORT int pthread_sigmask(int how, const void* set, void* old) {
  if (g_armed) {
    ++g_findings.masks_refused;
    return EPERM;
  }
  static const auto real =
      next<int (*)(int, const void*, void*)>("pthread_sigmask");
  return real(how, set, old);
}
