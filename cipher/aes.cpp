// The chooser and the public entry points: AES_init_ctx_iv and
// AES_CBC_decrypt_buffer take the path aes_path() picks. The strategies know
// nothing of it.
#include "cipher/aes.h"

#include "cipher/aes_internal.h"
#include "platform/secure_wipe.h"

namespace {

// 0 until the first call decides; then an AesPath. Racing threads all store
// the same value, so relaxed order is enough.
uint8_t g_path = 0;

}  // namespace

// An unoptimised build (-O0, a Debug build) keeps every value of the
// intrinsics on the stack, round keys included, a few KiB deep: further than
// the wipe below the cipher reaches. It takes the software path.
bool aes_hardware_available() {
#if ROOTCHECKER_AES_HARDWARE && defined(__OPTIMIZE__)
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

// The path is no secret: which one runs depends on the CPU alone.
void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t key[16],
                     const uint8_t iv[16]) {
  copy_bytes(ctx->iv, iv, sizeof ctx->iv);
#if ROOTCHECKER_AES_HARDWARE
  if (aes_path() == AesPath::hardware) {
    return key_expansion_hardware(ctx->round_keys, key);
  }
#endif
  KeyExpansion(ctx->round_keys, key);
}

void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t length) {
#if ROOTCHECKER_AES_HARDWARE
  if (aes_path() == AesPath::hardware) {
    return cbc_decrypt_hardware(ctx->round_keys, ctx->iv, buf, length);
  }
#endif
  cbc_decrypt_software(ctx->round_keys, ctx->iv, buf, length);
}
