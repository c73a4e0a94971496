// The two paths of the cipher against each other: the software key expansion
// and CBC decryption, and the same on the CPU's AES instructions, on a fuzzed
// key, vector and buffer, called in fuzzed pieces.
//
// Input: key (16) | iv (16) | piece count | piece sizes | buffer.
//
// Invariants: both paths give the same schedule, the same bytes in the buffer
// (trailing bytes past the last whole block untouched) and the same chain
// value after every piece. Where the CPU has no AES instructions there is
// nothing to compare, and the fuzzer says so once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cipher/aes_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hardware = [] {
    const bool has = cpu_has_aes_instructions();
    if (!has) std::fprintf(stderr, "fuzz_aes_paths: no AES instructions\n");
    return has;
  }();
  if (!hardware) return 0;
  FuzzInput in(data, size);
  const Bytes key = in.bytes(16);
  const Bytes iv = in.bytes(16);
  if (key.size() != 16 || iv.size() != 16) return 0;
  const Bytes pieces = in.bytes(in.byte() % 9);
  const Bytes message = in.rest();

  const auto context = [&] {
    return "key " + to_hex(key) + "\niv " + to_hex(iv) + "\npieces " +
           to_hex(pieces) + "\nmessage " + to_hex(message);
  };

  uint8_t software_schedule[176], hardware_schedule[176];
  KeyExpansion(software_schedule, key.data());
  key_expansion_hardware(hardware_schedule, key.data());
  FUZZ_CHECK(std::memcmp(software_schedule, hardware_schedule, 176) == 0,
             context());

  // Exactly as long as the message, so ASan sees any overrun.
  Bytes software(message), hardware_buffer(message);
  software.shrink_to_fit();
  hardware_buffer.shrink_to_fit();
  uint8_t software_chain[16], hardware_chain[16];
  std::memcpy(software_chain, iv.data(), 16);
  std::memcpy(hardware_chain, iv.data(), 16);
  size_t at = 0;
  for (size_t i = 0; i <= pieces.size() && at <= message.size(); ++i) {
    // The last piece takes the rest, trailing bytes included.
    const size_t length =
        i < pieces.size()
            ? std::min<size_t>(16 * (pieces[i] % 6) + (pieces[i] >> 7) * 5,
                               message.size() - at)
            : message.size() - at;
    cbc_decrypt_software(software_schedule, software_chain,
                         software.data() + at, static_cast<uint32_t>(length));
    cbc_decrypt_hardware(hardware_schedule, hardware_chain,
                         hardware_buffer.data() + at,
                         static_cast<uint32_t>(length));
    FUZZ_CHECK(std::memcmp(software_chain, hardware_chain, 16) == 0,
               "after piece " + std::to_string(i) + "\n" + context());
    at += length / 16 * 16;
    if (i == pieces.size()) break;
  }
  FUZZ_CHECK(software == hardware_buffer, context());
  return 0;
}
