// The strategies behind cipher/aes.h, and the chooser that picks one. Internal
// to the library: none of these is exported; tests reach them by linking the
// static core.
//
// Each strategy computes the same bytes and knows nothing of the others or of
// the chooser: the software cipher (aes_nohw.cpp) and the CPU's instructions
// (aes_hw_x86.cpp, aes_hw_arm.cpp). The chooser (aes.cpp) picks one, once,
// and the public entry points call it.
#ifndef ROOTCHECKER_CIPHER_AES_INTERNAL_H
#define ROOTCHECKER_CIPHER_AES_INTERNAL_H

#include <stdint.h>

#include "platform/platform.h"

// The ABIs with a strategy on the CPU's instructions.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__)
#define ROOTCHECKER_AES_HARDWARE 1
#else
#define ROOTCHECKER_AES_HARDWARE 0
#endif

// FIPS-197 4.2.1. Reduction by multiplying with bit 7, not by branching on it.
inline uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ (0x1b * (x >> 7)));
}

// Product of x and c in GF(2^8), for c < 0x20. Each term is selected by
// multiplying with its bit of c, so nothing branches on x or c. With a
// constant c the compiler drops the zero terms.
inline uint8_t gf_multiply(uint8_t x, uint8_t c) {
  uint8_t product = 0;
  for (int k = 0; k < 5; ++k) {
    product = static_cast<uint8_t>(product ^ (((c >> k) & 1) * x));
    x = xtime(x);
  }
  return product;
}

void KeyExpansion(uint8_t round_keys[176], const uint8_t key[16]);
void InvCipher(uint8_t state[16], const uint8_t round_keys[176]);

void AddRoundKey(uint8_t round, uint8_t state[16],
                 const uint8_t round_keys[176]);
void InvShiftRows(uint8_t state[16]);
void InvSubBytes(uint8_t state[16]);
void InvMixColumns(uint8_t state[16]);
void SubWord(uint8_t word[4]);
void RotWord(uint8_t word[4]);
void xor_chaining_value(uint8_t block[16], const uint8_t chaining_value[16]);

// FIPS-197 Rcon[j] in Rcon[j - 1], j = 1..10: only the first byte of each
// round-constant word; the other three are zero.
inline constexpr uint8_t Rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                     0x20, 0x40, 0x80, 0x1b, 0x36};

// The software strategy: the fallback, and the reference the hardware path is
// tested against.
void cbc_decrypt_software(const uint8_t round_keys[176], uint8_t iv[16],
                          uint8_t* buf, uint32_t length);

#if ROOTCHECKER_AES_HARDWARE
// The same two operations on the CPU's AES instructions (AES-NI; the ARMv8
// Cryptography Extensions), compiled per function so that the rest of the
// library keeps its ABI's baseline. Only where aes_hardware_available().
// Results are the software path's, byte for byte, schedule included.
void key_expansion_hardware(uint8_t round_keys[176], const uint8_t key[16]);
void cbc_decrypt_hardware(const uint8_t round_keys[176], uint8_t iv[16],
                          uint8_t* buf, uint32_t length);
#endif

// The chooser.

// Whether the hardware path may run: this ABI has one, the CPU has the
// instructions (cpu_has_aes_instructions, platform/platform.h) and the build
// is optimised (see aes.cpp).
bool aes_hardware_available();

enum class AesPath : uint8_t { software = 1, hardware = 2 };

// The path AES_init_ctx_iv and AES_CBC_decrypt_buffer take: the hardware one
// where it is available. Decided on first use and kept: one byte, written
// with the same value by every thread that races to decide it.
AesPath aes_path();

// Tests and benchmarks: take `path` from now on. Returns false, and changes
// nothing, for the hardware path where it is not available.
bool aes_choose_path(AesPath path);

#endif  // ROOTCHECKER_CIPHER_AES_INTERNAL_H
