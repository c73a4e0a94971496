// The two paths of the cipher: which one runs, and that they agree byte for
// byte (the schedule, the plaintext, the chain value, and what they leave
// alone). The standard vectors reach both through the public operations:
// CTest runs every cipher case once more with
// ROOTCHECKER_TEST_AES_PATH=software.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/aes_internal.h"
#include "support/seeded_rng.h"

namespace {

const char* path_name(AesPath path) {
  return path == AesPath::hardware ? "hardware" : "software";
}

// CI runs this binary under emulated CPUs with and without the instructions
// (qemu-user -cpu) and says which path each must take.
TEST(AesPath, IsTheOneTheRunnerExpects) {
  const char* expected = std::getenv("ROOTCHECKER_TEST_EXPECT_AES_PATH");
  if (expected == nullptr) GTEST_SKIP() << "no expectation set";
  EXPECT_STREQ(expected, path_name(aes_path()));
  EXPECT_STREQ(expected, aes_hardware_available() ? "hardware" : "software");
}

TEST(AesPath, FollowsTheCpuUnlessChosen) {
  const AesPath before = aes_path();
  if (std::getenv("ROOTCHECKER_TEST_AES_PATH") == nullptr) {
    EXPECT_EQ(before,
              aes_hardware_available() ? AesPath::hardware : AesPath::software);
  }
  EXPECT_EQ(aes_choose_path(AesPath::hardware), aes_hardware_available());
  EXPECT_EQ(aes_path(), aes_hardware_available() ? AesPath::hardware : before);
  EXPECT_TRUE(aes_choose_path(AesPath::software));
  EXPECT_EQ(aes_path(), AesPath::software);
  aes_choose_path(before);
}

// Random keys, vectors and buffers of 0 to 9 blocks plus 0 to 15 trailing
// bytes, through both paths' key expansion and CBC decryption; the canaries
// around each buffer must stay.
TEST(AesPaths, AgreeOnRandomInputs) {
  if (!aes_hardware_available()) GTEST_SKIP() << "no AES instructions here";
  SeededRng rng;
  SCOPED_TRACE(rng.trace());
  constexpr size_t kGuard = 16;
  for (int round = 0; round < 3000; ++round) {
    const Block key = rng.block();
    const Block iv = rng.block();
    const uint32_t length =
        16 * rng.uniform<uint32_t>(0, 9) + rng.uniform<uint32_t>(0, 15);
    const Bytes framed = rng.bytes(length + 2 * kGuard);

    uint8_t schedule_software[176], schedule_hardware[176];
    KeyExpansion(schedule_software, key.data());
    key_expansion_hardware(schedule_hardware, key.data());
    ASSERT_EQ(to_hex(schedule_software, 176), to_hex(schedule_hardware, 176))
        << "key " << to_hex(key.data(), 16);

    Bytes software = framed, hardware = framed;
    Block chain_software = iv, chain_hardware = iv;
    cbc_decrypt_software(schedule_software, chain_software.data(),
                         software.data() + kGuard, length);
    cbc_decrypt_hardware(schedule_hardware, chain_hardware.data(),
                         hardware.data() + kGuard, length);
    ASSERT_EQ(to_hex(software.data(), software.size()),
              to_hex(hardware.data(), hardware.size()))
        << "key " << to_hex(key.data(), 16) << ", " << length << " bytes";
    ASSERT_EQ(to_hex(chain_software.data(), 16),
              to_hex(chain_hardware.data(), 16));
    // Only whole blocks change, on either path.
    const size_t whole = length / 16 * 16;
    ASSERT_EQ(0, std::memcmp(software.data(), framed.data(), kGuard));
    ASSERT_EQ(0, std::memcmp(software.data() + kGuard + whole,
                             framed.data() + kGuard + whole,
                             framed.size() - kGuard - whole));
  }
}

// One message decrypted in pieces of 1 to 5 blocks on the hardware path ends
// as the whole of it does on the software path: the chain carries across
// calls and across the path's four-block groups.
TEST(AesPaths, ChainCarriesAcrossCallsOfEitherLength) {
  if (!aes_hardware_available()) GTEST_SKIP() << "no AES instructions here";
  SeededRng rng;
  SCOPED_TRACE(rng.trace());
  for (int round = 0; round < 200; ++round) {
    const Block key = rng.block();
    const Block iv = rng.block();
    const Bytes ciphertext = rng.bytes(16 * 23);
    uint8_t schedule[176];
    KeyExpansion(schedule, key.data());
    Bytes whole = ciphertext;
    Block chain = iv;
    cbc_decrypt_software(schedule, chain.data(), whole.data(),
                         static_cast<uint32_t>(whole.size()));
    Bytes pieces = ciphertext;
    Block piece_chain = iv;
    for (size_t at = 0; at < pieces.size();) {
      const size_t blocks = std::min<size_t>(rng.uniform<size_t>(1, 5),
                                             (pieces.size() - at) / 16);
      cbc_decrypt_hardware(schedule, piece_chain.data(), pieces.data() + at,
                           static_cast<uint32_t>(16 * blocks));
      at += 16 * blocks;
    }
    ASSERT_EQ(to_hex(whole.data(), whole.size()),
              to_hex(pieces.data(), pieces.size()));
    ASSERT_EQ(to_hex(chain.data(), 16), to_hex(piece_chain.data(), 16));
  }
}

}  // namespace
