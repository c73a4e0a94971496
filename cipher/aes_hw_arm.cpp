// The inverse cipher on the ARMv8 Cryptography Extensions, for arm64 and for
// 32-bit ARM on an ARMv8 CPU. Only the functions marked ARM_CE use the
// instructions, so the rest of the library keeps the ABI's baseline (ARMv8-A;
// ARMv7-A with Neon); the chooser calls them only where the kernel reports
// them (AT_HWCAP's AES bit; AT_HWCAP2's on 32-bit ARM).
//
// AESD is AddRoundKey, InvShiftRows and InvSubBytes, in that order; AESIMC is
// InvMixColumns. AESD with round key 10, then AESIMC and AESD with
// InvMixColumns of round keys 9 down to 1, then round key 0 XORed in, is
// FIPS-197 5.3.5's equivalent inverse cipher. No table, no branch and no
// address depends on the key or the data.
//
// clang's <arm_neon.h> declares the AES intrinsics only where the whole file
// is built for the extension, so the four instructions are inline assembly;
// everything else is Neon, which both baselines have.
#if defined(__aarch64__) || defined(__arm__)

#include <arm_neon.h>

#include "cipher/aes_internal.h"

#if defined(__aarch64__)
#define ARM_CE __attribute__((target("aes")))
#define ARM_CE_INLINE __attribute__((target("aes"), always_inline)) inline
#else
// The instructions are ARMv8's: the architecture comes with the feature. The
// functions run only where the kernel reports AES, so on ARMv8 CPUs alone.
#define ARM_CE __attribute__((target("aes,armv8-a")))
#define ARM_CE_INLINE \
  __attribute__((target("aes,armv8-a"), always_inline)) inline
#endif
#define AES_HW_INLINE ARM_CE_INLINE

namespace {

#if defined(__aarch64__)
#define AES_OPERANDS(op) op " %0.16b, %1.16b"
#define AES_SAME(op) op " %0.16b, %0.16b"
#else
#define AES_OPERANDS(op) op ".8 %q0, %q1"
#define AES_SAME(op) op ".8 %q0, %q0"
#endif

// InvSubBytes(InvShiftRows(state ^ key)).
ARM_CE_INLINE uint8x16_t aesd(uint8x16_t state, uint8x16_t key) {
  __asm__(AES_OPERANDS("aesd") : "+w"(state) : "w"(key));
  return state;
}

// AESD, then InvMixColumns: adjacent, as cores that fuse the pair want them.
ARM_CE_INLINE uint8x16_t aesd_imc(uint8x16_t state, uint8x16_t key) {
  __asm__(AES_OPERANDS("aesd") "\n\t" AES_SAME("aesimc")
          : "+w"(state)
          : "w"(key));
  return state;
}

ARM_CE_INLINE uint8x16_t aesimc(uint8x16_t state) {
  __asm__(AES_SAME("aesimc") : "+w"(state));
  return state;
}

// SubBytes(ShiftRows(state ^ key)).
ARM_CE_INLINE uint8x16_t aese(uint8x16_t state, uint8x16_t key) {
  __asm__(AES_OPERANDS("aese") : "+w"(state) : "w"(key));
  return state;
}

#undef AES_OPERANDS
#undef AES_SAME

// FIPS-197 5.2 for one round key. With w[i - 1] in all four columns,
// ShiftRows moves nothing, and AESE with a zero key is SubWord in every
// column. RotWord turns the word's bytes one place (a little-endian lane one
// byte to the right), and RotWord(SubWord(w)) = SubWord(RotWord(w)). Each
// word of the previous round key is XORed into those after it, then that
// word into all four.
ARM_CE_INLINE uint8x16_t next_round_key(uint8x16_t previous, uint8_t rcon) {
  const uint8x16_t zero = vdupq_n_u8(0);
  const uint32x4_t last =
      vdupq_lane_u32(vget_high_u32(vreinterpretq_u32_u8(previous)), 1);
  const uint32x4_t sub =
      vreinterpretq_u32_u8(aese(vreinterpretq_u8_u32(last), zero));
  const uint32x4_t assist =
      veorq_u32(vsriq_n_u32(vshlq_n_u32(sub, 24), sub, 8), vdupq_n_u32(rcon));
  previous = veorq_u8(previous, vextq_u8(zero, previous, 12));
  previous = veorq_u8(previous, vextq_u8(zero, previous, 12));
  previous = veorq_u8(previous, vextq_u8(zero, previous, 12));
  return veorq_u8(previous, vreinterpretq_u8_u32(assist));
}

// Each key a variable of its own, never an array indexed in a loop: at -Os
// and -O1 such an array stays in the stack frame.
struct DecryptionKeys {
  uint8x16_t k10;  // round key 10, AESD's key in the first round
  uint8x16_t k9, k8, k7, k6, k5, k4, k3, k2, k1;  // their InvMixColumns
  uint8x16_t k0;  // round key 0, XORed in after the rounds
};

ARM_CE_INLINE DecryptionKeys load_decryption_keys(const uint8_t* round_keys) {
  DecryptionKeys keys;
  keys.k10 = vld1q_u8(round_keys + 16 * 10);
  keys.k9 = aesimc(vld1q_u8(round_keys + 16 * 9));
  keys.k8 = aesimc(vld1q_u8(round_keys + 16 * 8));
  keys.k7 = aesimc(vld1q_u8(round_keys + 16 * 7));
  keys.k6 = aesimc(vld1q_u8(round_keys + 16 * 6));
  keys.k5 = aesimc(vld1q_u8(round_keys + 16 * 5));
  keys.k4 = aesimc(vld1q_u8(round_keys + 16 * 4));
  keys.k3 = aesimc(vld1q_u8(round_keys + 16 * 3));
  keys.k2 = aesimc(vld1q_u8(round_keys + 16 * 2));
  keys.k1 = aesimc(vld1q_u8(round_keys + 16 * 1));
  keys.k0 = vld1q_u8(round_keys);
  return keys;
}

template <typename... Blocks>
ARM_CE_INLINE void decrypt_round(uint8x16_t key, Blocks&... blocks) {
  ((blocks = aesd_imc(blocks, key)), ...);
}

// As many blocks as it is given: their rounds overlap in the pipeline.
template <typename... Blocks>
ARM_CE_INLINE void inv_cipher(const DecryptionKeys& keys, Blocks&... blocks) {
  decrypt_round(keys.k10, blocks...);
  decrypt_round(keys.k9, blocks...);
  decrypt_round(keys.k8, blocks...);
  decrypt_round(keys.k7, blocks...);
  decrypt_round(keys.k6, blocks...);
  decrypt_round(keys.k5, blocks...);
  decrypt_round(keys.k4, blocks...);
  decrypt_round(keys.k3, blocks...);
  decrypt_round(keys.k2, blocks...);
  ((blocks = veorq_u8(aesd(blocks, keys.k1), keys.k0)), ...);
}

ARM_CE_INLINE uint8x16_t load_block(const uint8_t* from) {
  return vld1q_u8(from);
}

ARM_CE_INLINE void store_block(uint8_t* to, uint8x16_t block) {
  vst1q_u8(to, block);
}

ARM_CE_INLINE uint8x16_t xor_blocks(uint8x16_t a, uint8x16_t b) {
  return veorq_u8(a, b);
}

}  // namespace

#include "cipher/aes_hw_cbc.h"

ARM_CE void key_expansion_hardware(uint8_t round_keys[176],
                                   const uint8_t key[16]) {
  uint8x16_t k = vld1q_u8(key);
  vst1q_u8(round_keys, k);
  for (int j = 0; j < 10; ++j) {
    k = next_round_key(k, Rcon[j]);
    vst1q_u8(round_keys + 16 * (j + 1), k);
  }
}

ARM_CE void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                                 uint8_t* buf, uint32_t length) {
  // 32-bit ARM has 16 vector registers: the 11 keys, two blocks, the chain
  // and a ciphertext fill them.
#if defined(__aarch64__)
  constexpr int kWidest = 4;
#else
  constexpr int kWidest = 2;
#endif
  cbc_decrypt_blocks<uint8x16_t, kWidest>(load_decryption_keys(round_keys), iv,
                                          buf, length);
}

#endif  // ARM
