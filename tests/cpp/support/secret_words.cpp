/*
 * Builds a named table of the 32-bit words an AES-128 decryption passes through: the key schedule,
 * round keys 1 to 9 after InvMixColumns, and each block's state after every inverse step. It can
 * then search memory for those words. Each word is stored XORed with kMask and unmasked only for a
 * report. computed_elsewhere runs the key expansion and the cipher in a forked child and reads the
 * masked table back over a pipe. of_blob then drops zero, the stack pattern word and every word of
 * the blob or plaintext, so find reports only words a caller does not already hold.
 */
#include "support/secret_words.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "cipher/aes_internal.h"
#include "support/test_stack.h"
#include "support/test_support.h"

namespace {

uint32_t word_at(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace

// Takes words at offsets 0, 4, 8 and so on, and drops a tail shorter than four bytes: the 176
// schedule bytes give 44 words.
void SecretWords::add(const uint8_t* bytes, size_t n, const std::string& what) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    // The first name stays: enough to tell what leaked.
    words_.emplace(word_at(bytes + i) ^ kMask,
                   what + ", word " + std::to_string(i / 4));
  }
}

// The AES instructions run the equivalent inverse cipher (FIPS-197 5.3.5):
// round keys 1 to 9 through InvMixColumns, and, on ARM, InvMixColumns of the
// state before the round key goes in.
void SecretWords::add_decryption_schedule(const uint8_t schedule[176]) {
  for (int round = 1; round <= 9; ++round) {
    uint8_t round_key[16];
    std::memcpy(round_key, schedule + 16 * round, 16);
    InvMixColumns(round_key);
    add(round_key, 16, "InvMixColumns of round key " + std::to_string(round));
  }
}

void SecretWords::add_inv_mixed(const uint8_t state[16],
                                const std::string& what) {
  uint8_t mixed[16];
  std::memcpy(mixed, state, 16);
  InvMixColumns(mixed);
  add(mixed, 16, "InvMixColumns of " + what);
}

SecretWords::SecretWords(const Block& key, const Bytes& ciphertext) {
  uint8_t schedule[176];
  KeyExpansion(schedule, key.data());
  add(schedule, sizeof schedule, "key schedule");
  add_decryption_schedule(schedule);
  for (size_t b = 0; b + 16 <= ciphertext.size(); b += 16) {
    const std::string block =
        "block " + std::to_string(b / 16) + ", state after ";
    uint8_t state[16];
    std::memcpy(state, ciphertext.data() + b, 16);
    AddRoundKey(10, state, schedule);
    add(state, 16, block + "AddRoundKey(10)");
    for (int round = 9; round >= 0; --round) {
      const std::string r = "(" + std::to_string(round) + ")";
      InvShiftRows(state);
      add(state, 16, block + "InvShiftRows" + r);
      InvSubBytes(state);
      add(state, 16, block + "InvSubBytes" + r);
      // Round 0 stops after InvSubBytes, so the block's output, which AddRoundKey(0) would give,
      // never enters the table.
      if (round == 0) break;
      add_inv_mixed(state, block + "InvSubBytes" + r);
      AddRoundKey(static_cast<uint8_t>(round), state, schedule);
      add(state, 16, block + "AddRoundKey" + r);
      InvMixColumns(state);
      add(state, 16, block + "InvMixColumns" + r);
    }
  }
}

void SecretWords::forget(uint32_t word) { words_.erase(word ^ kMask); }

void SecretWords::forget_words_of(const Bytes& bytes) {
  // At every offset: the data may lie anywhere.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) forget(word_at(&bytes[i]));
}

std::vector<std::string> SecretWords::find(const uint8_t* memory, size_t size,
                                           size_t step,
                                           const uint8_t* top) const {
  std::vector<std::string> found;
  for (size_t i = 0; i + 4 <= size; i += step) {
    // The lookup XORs the word with kMask, as add did when storing it. A step of 1 checks every
    // byte offset; a step of 4 checks only aligned ones. The distance is measured from top: with
    // memory at top - 64 and i = 8, the report says 56 bytes below the top.
    const auto hit = words_.find(word_at(memory + i) ^ kMask);
    if (hit == words_.end()) continue;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hit->first ^ kMask);
    found.push_back(hit->second + " (" + hex + ") at " +
                    std::to_string(top - (memory + i)) +
                    " bytes below the top");
  }
  return found;
}

SecretWords SecretWords::computed_elsewhere(const Bytes& ciphertext) {
  SecretWords words;
  int fds[2];
  // A failed pipe gives an empty table. If fork fails, the parent still closes the write end, so
  // the read sees end of file at once and the table is empty as well.
  if (pipe(fds) != 0) return words;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const SecretWords computed(configured_key(), ciphertext);
    std::string text;
    // Each line is eight hex digits of the masked word, a space, then the name; the parser below
    // depends on that layout.
    for (const auto& [masked, what] : computed.words_) {
      char hex[10];
      std::snprintf(hex, sizeof hex, "%08x ", masked);
      text += hex + what + "\n";
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // A line with no newline, or one shorter than nine characters, ends parsing, and the rest of
    // the text is dropped.
    if (end == std::string::npos || end < at + 9) break;
    const auto masked =
        static_cast<uint32_t>(std::stoul(text.substr(at, 8), nullptr, 16));
    words.words_.emplace(masked, text.substr(at + 9, end - at - 9));
    at = end + 1;
  }
  return words;
}

SecretWords SecretWords::of_blob(const Bytes& blob, const Bytes& plaintext) {
  // The blob's first 16 bytes are not decrypted; the ciphertext starts after them.
  SecretWords words = computed_elsewhere(Bytes(blob.begin() + 16, blob.end()));
  words.forget(0);
  // Multiplying by 0x01010101 repeats a one-byte pattern in all four bytes of the word.
  words.forget(0x01010101u * kStackPattern);
  words.forget_words_of(blob);
  words.forget_words_of(plaintext);
  return words;
}
