// CBC decryption over the CPU's instructions, for both instruction sets: the
// loop is the same, only the block type and the cipher differ. Included by
// aes_hw_x86.cpp and aes_hw_arm.cpp alone, after they define:
//   AES_HW_INLINE     their target attributes, with always_inline
//   Block load_block(const uint8_t* from)
//   void store_block(uint8_t* to, Block block)
//   Block xor_blocks(Block a, Block b)
//   void inv_cipher(const Keys& keys, Block&... blocks)
// Everything inlines into their cbc_decrypt_hardware, whose round keys stay
// in registers.
#ifndef ROOTCHECKER_CIPHER_AES_HW_CBC_H
#define ROOTCHECKER_CIPHER_AES_HW_CBC_H

#include <stdint.h>

// Decrypts as many blocks at `buf` as it is given variables for: CBC
// decryption does not chain through the cipher, and the rounds of
// independent blocks overlap in the pipeline. Each block's ciphertext is
// read again just before its plaintext overwrites it, to chain the next one.
template <typename Keys, typename Block, typename... Blocks>
AES_HW_INLINE void cbc_decrypt_group(const Keys& keys, uint8_t* buf,
                                     Block& chain, Blocks&... blocks) {
  uint32_t offset = 0;
  ((blocks = load_block(buf + offset), offset += 16), ...);
  inv_cipher(keys, blocks...);
  offset = 0;
  Block ciphertext;
  ((ciphertext = load_block(buf + offset),
    store_block(buf + offset, xor_blocks(blocks, chain)), chain = ciphertext,
    offset += 16),
   ...);
}

// SP 800-38A 6.2 on whole blocks, `widest` (4, 2 or 1) at a time while there
// are that many, then fewer; the last ciphertext block is left in `iv`.
template <typename Block, int widest, typename Keys>
AES_HW_INLINE void cbc_decrypt_blocks(const Keys& keys, uint8_t iv[16],
                                      uint8_t* buf, uint32_t length) {
  Block chain = load_block(iv);
  uint32_t count = length / 16;
  if constexpr (widest >= 4) {
    for (; count >= 4; count -= 4, buf += 64) {
      Block b0, b1, b2, b3;
      cbc_decrypt_group(keys, buf, chain, b0, b1, b2, b3);
    }
  }
  if constexpr (widest >= 2) {
    for (; count >= 2; count -= 2, buf += 32) {
      Block b0, b1;
      cbc_decrypt_group(keys, buf, chain, b0, b1);
    }
  }
  for (; count > 0; --count, buf += 16) {
    Block b0;
    cbc_decrypt_group(keys, buf, chain, b0);
  }
  store_block(iv, chain);
}

#endif  // ROOTCHECKER_CIPHER_AES_HW_CBC_H
