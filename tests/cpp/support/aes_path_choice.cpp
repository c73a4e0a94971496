// Linked into every test binary: ROOTCHECKER_TEST_AES_PATH=software (or
// hardware) makes the whole binary run on that path of the cipher, so that
// CTest can register each case once per path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher/aes_internal.h"

namespace {

const bool g_path_chosen = [] {
  const char* wanted = std::getenv("ROOTCHECKER_TEST_AES_PATH");
  if (wanted == nullptr || *wanted == '\0') return false;
  AesPath path;
  if (std::strcmp(wanted, "software") == 0) {
    path = AesPath::software;
  } else if (std::strcmp(wanted, "hardware") == 0) {
    path = AesPath::hardware;
  } else {
    std::fprintf(stderr, "ROOTCHECKER_TEST_AES_PATH=%s: software or hardware\n",
                 wanted);
    std::exit(2);
  }
  if (!aes_choose_path(path)) {
    std::fprintf(stderr,
                 "ROOTCHECKER_TEST_AES_PATH=hardware: this CPU has no AES "
                 "instructions that this build can use\n");
    std::exit(2);
  }
  return true;
}();

}  // namespace
