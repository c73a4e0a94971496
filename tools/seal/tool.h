// What every part of rootchecker-seal shares: exit codes, the one way to fail
// (an exception, so that destructors wipe secrets on the way out), formats.
#ifndef ROOTCHECKER_TOOLS_SEAL_TOOL_H_
#define ROOTCHECKER_TOOLS_SEAL_TOOL_H_

// Linux's own calls (openat2, O_PATH, O_TMPFILE, gettid, prctl, /proc) where
// the tool is built for Linux; elsewhere POSIX alone. ROOTCHECKER_POSIX_ONLY,
// for tests only, takes the POSIX branches on Linux too, so that they are
// built and run here.
#if defined(__linux__) && !defined(ROOTCHECKER_POSIX_ONLY)
#define SEAL_LINUX 1
#else
#define SEAL_LINUX 0
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace seal {

enum ExitCode {
  kOk = 0,
  kDoesNotOpen = 1,
  kUsageError = 2,
  kBadKey = 3,
  kFileError = 4,
  kBadEncoding = 5,
  kCryptoFailure = 6,
  kNotPkcs7 = 7,
  kOutOfMemory = 8,
  kOpensslSalted = 9,
};

// Thrown to end the program, so that destructors wipe secrets on the way out.
struct Failure {
  int code;
  std::string message;
};

[[noreturn]] inline void fail(int code, const std::string& message) {
  throw Failure{code, message};
}

using Bytes = std::vector<uint8_t>;

enum class Format { kRaw, kHex, kBase64, kJava, kKotlin };

// The largest blob, the same for seal and verify, and so the longest
// password (at least one byte of padding, whole blocks).
constexpr size_t kMaxBlob = 1 << 20;
constexpr size_t kMaxPassword = kMaxBlob - 16 - 1;
// A blob's text: hex takes two digits a byte, plus whitespace.
constexpr size_t kMaxBlobText = 4 * kMaxBlob;

}  // namespace seal

#endif  // ROOTCHECKER_TOOLS_SEAL_TOOL_H_
