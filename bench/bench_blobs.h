// What both C++ benchmark programs decrypt: patterned bytes, the configured
// key, and blobs that OpenSSL sealed under it.
#ifndef ROOTCHECKER_BENCH_BENCH_BLOBS_H
#define ROOTCHECKER_BENCH_BENCH_BLOBS_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Exits with status 2 instead of returning, so callers can treat every value after a failed check
// as good.
[[noreturn]] inline void bench_blob_failure(const char* message) {
  std::fprintf(stderr, "benchmark: %s\n", message);
  std::exit(2);
}

// Each byte is seed + 31*i + i/256, truncated to 8 bits. With seed 7, byte 0 is 7, byte 1 is 38
// and byte 256 is (7 + 7936 + 1) mod 256 = 8.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + 31 * i + (i >> 8));
  }
  return bytes;
}

inline std::vector<uint8_t> configured_key() {
  std::ifstream in(ROOTCHECKER_KEY_HEX_FILE);
  std::string hex;
  // Only the first whitespace-separated token is read. It must be exactly 32 characters: two hex
  // digits for each of the 16 key bytes.
  if (!(in >> hex) || hex.size() != 32) {
    bench_blob_failure("cannot read the key from " ROOTCHECKER_KEY_HEX_FILE);
  }
  std::vector<uint8_t> key(16);
  for (size_t i = 0; i < 16; ++i) {
    key[i] =
        static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

// A blob of `size` bytes (IV + PKCS#7-padded ciphertext) sealed by OpenSSL
// under the configured key, so that decrypt_password_blob accepts it.
inline std::vector<uint8_t> sealed_blob(uint32_t size) {
  const std::vector<uint8_t> key = configured_key();
  const std::vector<uint8_t> iv = pattern(16, 7);
  // The password is 21 bytes shorter than the blob. When size is 16 plus a multiple of 16, PKCS#7
  // padding lands the blob on that size. A 32-byte blob carries 11 bytes, padded to 16, after the
  // 16-byte IV; 48 carries 27 and 80 carries 59.
  const std::vector<uint8_t> password = pattern(size - 16 - 5, 'p');
  std::vector<uint8_t> blob(iv);
  // Room for the IV, the password and one whole block of padding, the most PKCS#7 adds. The blob
  // is trimmed below to what OpenSSL wrote.
  blob.resize(16 + password.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                         iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, blob.data() + 16, &n, password.data(),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, blob.data() + 16 + n, &m) != 1) {
    bench_blob_failure("OpenSSL could not seal a blob");
  }
  EVP_CIPHER_CTX_free(ctx);
  blob.resize(16 + static_cast<size_t>(n + m));
  // Any other size ends the run here. A 40-byte request gives a 19-byte password, padded to 32, so
  // the blob is 48.
  if (blob.size() != size) bench_blob_failure("sealed blob has the wrong size");
  return blob;
}

#endif  // ROOTCHECKER_BENCH_BENCH_BLOBS_H
