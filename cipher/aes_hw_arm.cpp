// Placeholder until the ARMv8 Cryptography Extensions path lands: the
// software cipher on every ARM CPU.
#if defined(__aarch64__) || defined(__arm__)

#include "cipher/aes_internal.h"

bool cpu_has_aes_instructions() { return false; }

void key_expansion_hardware(uint8_t round_keys[176], const uint8_t key[16]) {
  KeyExpansion(round_keys, key);
}

void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                          uint8_t* buf, uint32_t length) {
  cbc_decrypt_software(round_keys, iv, buf, length);
}

#endif  // ARM
