// The second module's own code: C only, and a call into librootchecker.so,
// so that its link needs the library it names.
#include "cipher/aes.h"

extern "C" int fixture_second_key_size() {
  AES_ctx ctx;
  const uint8_t key[16] = {};
  const uint8_t iv[16] = {};
  AES_init_ctx_iv(&ctx, key, iv);
  return static_cast<int>(sizeof ctx);
}
