// The inverse cipher on AES-NI, for x86-64 and 32-bit x86. Only the functions
// marked AES_NI use the instructions (and nothing past SSE2 besides), so the
// rest of the library keeps the ABI's baseline; the chooser calls them only
// where cpuid reports AES-NI.
//
// AESDEC is one round of FIPS-197 5.3.5's equivalent inverse cipher, whose
// middle round keys are InvMixColumns of the schedule's (AESIMC). No table,
// no branch and no address depends on the key or the data.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "cipher/aes_internal.h"

#define AES_NI __attribute__((target("aes,sse2")))
#define AES_NI_INLINE __attribute__((target("aes,sse2"), always_inline)) inline
#define AES_HW_INLINE AES_NI_INLINE

namespace {

// FIPS-197 5.2 for one round key: `assist` holds, in its top word,
// RotWord(SubWord(w[i - 1])) ^ Rcon; each word of the previous round key is
// XORed into those after it, then that word into all four.
AES_NI_INLINE __m128i next_round_key(__m128i previous, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  return _mm_xor_si128(previous, assist);
}

struct DecryptionKeys {
  __m128i first;      // round key 10, XORed in before the rounds
  __m128i middle[9];  // InvMixColumns of round keys 9 down to 1
  __m128i last;       // round key 0
};

AES_NI_INLINE DecryptionKeys load_decryption_keys(const uint8_t* round_keys) {
  DecryptionKeys keys;
  keys.first =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * 10));
  for (int round = 9; round >= 1; --round) {
    keys.middle[9 - round] = _mm_aesimc_si128(_mm_loadu_si128(
        reinterpret_cast<const __m128i*>(round_keys + 16 * round)));
  }
  keys.last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys));
  return keys;
}

template <typename... Blocks>
AES_NI_INLINE void inv_cipher(const DecryptionKeys& keys, Blocks&... blocks) {
  ((blocks = _mm_xor_si128(blocks, keys.first)), ...);
  for (int i = 0; i < 9; ++i) {
    ((blocks = _mm_aesdec_si128(blocks, keys.middle[i])), ...);
  }
  ((blocks = _mm_aesdeclast_si128(blocks, keys.last)), ...);
}

AES_NI_INLINE __m128i load_block(const uint8_t* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

AES_NI_INLINE void store_block(uint8_t* to, __m128i block) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
}

AES_NI_INLINE __m128i xor_blocks(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}

// The round constant is an immediate of AESKEYGENASSIST: one instance per
// round key, 1 to 10.
template <int round>
AES_NI_INLINE void expand_round_keys(uint8_t* round_keys, __m128i previous) {
  constexpr int rcon = Rcon[round - 1];
  const __m128i next =
      next_round_key(previous, _mm_aeskeygenassist_si128(previous, rcon));
  store_block(round_keys + 16 * round, next);
  if constexpr (round < 10) expand_round_keys<round + 1>(round_keys, next);
}

}  // namespace

#include "cipher/aes_hw_cbc.h"

AES_NI void key_expansion_hardware(uint8_t round_keys[176],
                                   const uint8_t key[16]) {
  const __m128i k = load_block(key);
  store_block(round_keys, k);
  expand_round_keys<1>(round_keys, k);
}

AES_NI void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                                 uint8_t* buf, uint32_t length) {
  cbc_decrypt_blocks<__m128i, 4>(load_decryption_keys(round_keys), iv, buf,
                                 length);
}

#endif  // x86
