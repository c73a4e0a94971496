// The inverse cipher on AES-NI, for x86-64 and 32-bit x86. Only the functions
// marked AES_NI use the instructions (and nothing past SSE2 besides), so the
// rest of the library keeps the ABI's baseline; aes_path() calls them only
// where cpuid reports AES-NI.
//
// AESDEC is one round of FIPS-197 5.3.5's equivalent inverse cipher, whose
// middle round keys are InvMixColumns of the schedule's (AESIMC). No table,
// no branch and no address depends on the key or the data.
#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "cipher/aes_internal.h"

#define AES_NI __attribute__((target("aes,sse2")))
#define AES_NI_INLINE __attribute__((target("aes,sse2"), always_inline)) inline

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

AES_NI_INLINE __m128i inv_cipher(__m128i block, const DecryptionKeys& keys) {
  block = _mm_xor_si128(block, keys.first);
  for (int i = 0; i < 9; ++i) block = _mm_aesdec_si128(block, keys.middle[i]);
  return _mm_aesdeclast_si128(block, keys.last);
}

// Four blocks at once: CBC decryption does not chain through the cipher, and
// the rounds of independent blocks overlap in the pipeline.
AES_NI_INLINE void inv_cipher4(__m128i& b0, __m128i& b1, __m128i& b2,
                               __m128i& b3, const DecryptionKeys& keys) {
  b0 = _mm_xor_si128(b0, keys.first);
  b1 = _mm_xor_si128(b1, keys.first);
  b2 = _mm_xor_si128(b2, keys.first);
  b3 = _mm_xor_si128(b3, keys.first);
  for (int i = 0; i < 9; ++i) {
    b0 = _mm_aesdec_si128(b0, keys.middle[i]);
    b1 = _mm_aesdec_si128(b1, keys.middle[i]);
    b2 = _mm_aesdec_si128(b2, keys.middle[i]);
    b3 = _mm_aesdec_si128(b3, keys.middle[i]);
  }
  b0 = _mm_aesdeclast_si128(b0, keys.last);
  b1 = _mm_aesdeclast_si128(b1, keys.last);
  b2 = _mm_aesdeclast_si128(b2, keys.last);
  b3 = _mm_aesdeclast_si128(b3, keys.last);
}

}  // namespace

// Leaf 1 is there on every CPU either ABI runs on (SSE2 and SSSE3 are their
// baselines), so cpuid is asked directly. The bits are combined, not tested
// one by one: the cipher's code holds no conditional move (tests/consttime),
// this function included, although nothing here is secret.
bool cpu_has_aes_instructions() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  (void)eax;
  (void)ebx;
  return ((ecx & bit_AES) != 0) & ((edx & bit_SSE2) != 0);
}

// The round constant is an immediate of AESKEYGENASSIST, hence one line per
// round key.
AES_NI void key_expansion_hardware(uint8_t round_keys[176],
                                   const uint8_t key[16]) {
  __m128i* out = reinterpret_cast<__m128i*>(round_keys);
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_storeu_si128(out, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x01));
  _mm_storeu_si128(out + 1, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x02));
  _mm_storeu_si128(out + 2, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x04));
  _mm_storeu_si128(out + 3, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x08));
  _mm_storeu_si128(out + 4, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x10));
  _mm_storeu_si128(out + 5, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x20));
  _mm_storeu_si128(out + 6, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x40));
  _mm_storeu_si128(out + 7, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x80));
  _mm_storeu_si128(out + 8, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x1b));
  _mm_storeu_si128(out + 9, k);
  k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x36));
  _mm_storeu_si128(out + 10, k);
}

AES_NI void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                                 uint8_t* buf, uint32_t length) {
  const DecryptionKeys keys = load_decryption_keys(round_keys);
  __m128i* blocks = reinterpret_cast<__m128i*>(buf);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  uint32_t count = length / 16;
  for (; count >= 4; count -= 4, blocks += 4) {
    const __m128i c0 = _mm_loadu_si128(blocks);
    const __m128i c1 = _mm_loadu_si128(blocks + 1);
    const __m128i c2 = _mm_loadu_si128(blocks + 2);
    const __m128i c3 = _mm_loadu_si128(blocks + 3);
    __m128i p0 = c0, p1 = c1, p2 = c2, p3 = c3;
    inv_cipher4(p0, p1, p2, p3, keys);
    _mm_storeu_si128(blocks, _mm_xor_si128(p0, chain));
    _mm_storeu_si128(blocks + 1, _mm_xor_si128(p1, c0));
    _mm_storeu_si128(blocks + 2, _mm_xor_si128(p2, c1));
    _mm_storeu_si128(blocks + 3, _mm_xor_si128(p3, c2));
    chain = c3;
  }
  for (; count > 0; --count, ++blocks) {
    const __m128i ciphertext = _mm_loadu_si128(blocks);
    _mm_storeu_si128(blocks,
                     _mm_xor_si128(inv_cipher(ciphertext, keys), chain));
    chain = ciphertext;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

#endif  // x86
