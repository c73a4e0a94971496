#include "cipher/aes_internal.h"

namespace {

// 0 until the first call decides; then an AesPath. Racing threads all store
// the same value, so relaxed order is enough.
uint8_t g_path = 0;

}  // namespace

// An unoptimised build (-O0, a Debug build) keeps every value of the
// intrinsics on the stack, round keys included, a few KiB deep: further than
// the wipe below the cipher reaches. It takes the software path.
bool aes_hardware_available() {
#if defined(__OPTIMIZE__)
  return cpu_has_aes_instructions();
#else
  return false;
#endif
}

AesPath aes_path() {
  uint8_t path = __atomic_load_n(&g_path, __ATOMIC_RELAXED);
  if (path == 0) {
    // Arithmetic, not a select: the cipher's code holds no conditional move
    // (tests/consttime), although nothing here is secret.
    uint8_t available = aes_hardware_available();
    __asm__("" : "+r"(available));
    path = static_cast<uint8_t>(static_cast<uint8_t>(AesPath::software) +
                                (available & 1));
    __atomic_store_n(&g_path, path, __ATOMIC_RELAXED);
  }
  return static_cast<AesPath>(path);
}

bool aes_choose_path(AesPath path) {
  if (path == AesPath::hardware && !aes_hardware_available()) return false;
  __atomic_store_n(&g_path, static_cast<uint8_t>(path), __ATOMIC_RELAXED);
  return true;
}

// ABIs without a hardware path: the software cipher is all there is.
#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__) && \
    !defined(__arm__)
bool cpu_has_aes_instructions() { return false; }

void key_expansion_hardware(uint8_t round_keys[176], const uint8_t key[16]) {
  KeyExpansion(round_keys, key);
}

void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                          uint8_t* buf, uint32_t length) {
  cbc_decrypt_software(round_keys, iv, buf, length);
}
#endif
