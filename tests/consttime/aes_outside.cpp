// A control for check_aes_instructions.py, built with -maes -mavx: AES-NI in
// a function any caller reaches, AVX throughout, and a cbc_decrypt_hardware
// without a single AES instruction. The check must report all three.
#include <immintrin.h>
#include <stdint.h>

__attribute__((visibility("default"))) void decrypt_anywhere(
    uint8_t* block, const uint8_t* key) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  b = _mm_aesdec_si128(_mm_xor_si128(b, k), k);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), b);
}

__attribute__((visibility("default"), noinline)) void cbc_decrypt_hardware(
    const uint8_t round_keys[176], uint8_t iv[16], uint8_t* buf,
    uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    buf[i] = static_cast<uint8_t>(buf[i] ^ iv[i % 16] ^ round_keys[i % 176]);
  }
}
