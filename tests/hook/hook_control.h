// What the preloaded C library hook (libc_hook.cpp) and its driver
// (hook_driver.cpp) share: the driver finds the hook's functions with
// dlsym(RTLD_DEFAULT, ...), so that it runs only where the hook is loaded.
#ifndef ROOTCHECKER_TESTS_HOOK_HOOK_CONTROL_H
#define ROOTCHECKER_TESTS_HOOK_HOOK_CONTROL_H

#include <stddef.h>
#include <stdint.h>

// The environment variable naming the one path whose file functions fail
// with ENOENT.
#define ROOTCHECKER_HOOK_FAIL_PATH "ROOTCHECKER_HOOK_FAIL_PATH"

// The fills and copies the hook looks at, in the order of HookFindings.
enum HookedMemoryFunction {
  kHookMemset,
  kHookMemsetChk,
  kHookBzero,
  kHookExplicitBzero,
  kHookExplicitBzeroChk,
  kHookMemcpy,
  kHookMemcpyChk,
  kHookMemmove,
  kHookMemmoveChk,
  kHookMempcpy,
  kHookMempcpyChk,
  kHookAeabiMemset,  // the ARM EABI's names, on 32-bit ARM only
  kHookAeabiMemclr,
  kHookAeabiMemcpy,
  kHookAeabiMemmove,
  kHookMemoryFunctionCount
};

inline const char* hooked_memory_function_name(int function) {
  static const char* const kNames[kHookMemoryFunctionCount] = {
      "memset",
      "__memset_chk",
      "bzero",
      "explicit_bzero",
      "__explicit_bzero_chk",
      "memcpy",
      "__memcpy_chk",
      "memmove",
      "__memmove_chk",
      "mempcpy",
      "__mempcpy_chk",
      "__aeabi_memset*",
      "__aeabi_memclr*",
      "__aeabi_memcpy*",
      "__aeabi_memmove*"};
  return kNames[function];
}

// What the hook saw between arming and disarming.
struct HookFindings {
  // Calls of each fill or copy, and how many of them were handed a buffer
  // holding a secret word (a fill's destination before the fill, a copy's
  // source).
  unsigned long calls[kHookMemoryFunctionCount];
  unsigned long secret_seen[kHookMemoryFunctionCount];
  // Mask changes refused with EPERM: syscall(SYS_rt_sigprocmask, ...),
  // sigprocmask, pthread_sigmask.
  unsigned long masks_refused;
  // File functions failed for the chosen path (counted armed or not).
  unsigned long paths_refused;
};

extern "C" {
// The secret words: `count` patterns of 4 bytes each, as they lie in memory.
// At most kHookMaxSecretWords.
typedef void (*hook_set_secrets_fn)(const uint8_t* words, size_t count);
// Clears the findings and starts watching the fills and copies and refusing
// the mask changes.
typedef void (*hook_arm_fn)(void);
// Stops, and copies the findings since arming to `findings`.
typedef void (*hook_disarm_fn)(HookFindings* findings);
}
#define ROOTCHECKER_HOOK_SET_SECRETS "rootchecker_hook_set_secrets"
#define ROOTCHECKER_HOOK_ARM "rootchecker_hook_arm"
#define ROOTCHECKER_HOOK_DISARM "rootchecker_hook_disarm"
constexpr size_t kHookMaxSecretWords = 128;

#endif  // ROOTCHECKER_TESTS_HOOK_HOOK_CONTROL_H
