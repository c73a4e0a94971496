// A control for check_aes_instructions.py on ARM: AESD in a function any
// caller reaches, and hardware-path functions without a single AES
// instruction. The check must report both.
#include <arm_neon.h>
#include <stdint.h>

#if defined(__aarch64__)
#define ANYWHERE __attribute__((visibility("default"), target("aes")))
#define AESD "aesd %0.16b, %1.16b"
#else
#define ANYWHERE __attribute__((visibility("default"), target("aes,armv8-a")))
#define AESD "aesd.8 %q0, %q1"
#endif

ANYWHERE void decrypt_anywhere(uint8_t* block, const uint8_t* key) {
  uint8x16_t b = vld1q_u8(block);
  __asm__(AESD : "+w"(b) : "w"(vld1q_u8(key)));
  vst1q_u8(block, b);
}

__attribute__((visibility("default"), noinline)) void cbc_decrypt_hardware(
    const uint8_t round_keys[176], uint8_t iv[16], uint8_t* buf,
    uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    buf[i] = static_cast<uint8_t>(buf[i] ^ iv[i % 16] ^ round_keys[i % 176]);
  }
}

__attribute__((visibility("default"), noinline)) void key_expansion_hardware(
    uint8_t round_keys[176], const uint8_t key[16]) {
  for (int i = 0; i < 176; ++i) round_keys[i] = key[i % 16];
}
