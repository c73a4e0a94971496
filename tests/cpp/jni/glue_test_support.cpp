/*
 * Builds test inputs: a seed from the environment or a fixed default, random bytes from a seeded
 * mt19937, whole-block plaintexts with a chosen last byte, and blobs of a random IV plus unpadded
 * ciphertext under the configured key, sealed here or in a forked child that returns them through
 * a pipe.
 */
#include "glue_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

uint32_t test_seed() {
  const char* text = std::getenv("ROOTCHECKER_TEST_SEED");
  if (text == nullptr || *text == '\0') return 20261210u;
  // Base 0 also accepts 0x-prefixed hex; text with no number gives seed 0.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

std::string seed_trace(uint32_t seed) {
  return "seed " + std::to_string(seed) +
         " (rerun with ROOTCHECKER_TEST_SEED=" + std::to_string(seed) + ")";
}

Bytes random_bytes(std::mt19937& rng, size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  return out;
}

Bytes plaintext_ending_in(std::mt19937& rng, size_t blocks, uint8_t last) {
  Bytes out = random_bytes(rng, 16 * blocks);
  // Blocks 2, last 4: 32 random bytes with byte 31 set to 4.
  out.back() = last;
  return out;
}

Bytes sealed_blob(std::mt19937& rng, const Bytes& plaintext) {
  const Block key = configured_key();
  const Bytes iv = random_bytes(rng, 16);
  return seal_blob(key.data(), iv.data(), plaintext, false);
}

Bytes sealed_elsewhere(std::mt19937& rng, const Bytes& plaintext) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  // The child draws from its own copy of rng, so the parent's generator does not advance; _exit
  // skips the child's test teardown.
  if (child == 0) {
    close(fds[0]);
    const Bytes blob = sealed_blob(rng, plaintext);
    const bool written = write(fds[1], blob.data(), blob.size()) ==
                         static_cast<ssize_t>(blob.size());
    _exit(written ? 0 : 1);
  }
  // With the write end closed here, read sees end of file once the child is done.
  close(fds[1]);
  Bytes blob;
  uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    blob.insert(blob.end(), buffer, buffer + n);
  }
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child that seals the blob failed";
  }
  return blob;
}
