#include "native/password_decrypter.h"

#include <stdlib.h>

#include "cipher/aes.h"
#include "platform/signal_mask.h"

// Generated at configure time from the app's key.
#include "key_shares.inc"

uint32_t password_blob_ciphertext_length(uint32_t blob_length) {
  // Lengths are jsize on the Java side: anything past INT32_MAX is no blob.
  if (blob_length <= 16 || blob_length > INT32_MAX ||
      (blob_length - 16) % 16 != 0) {
    return 0;
  }
  return blob_length - 16;
}

uint8_t* take_password_blob(const uint8_t* blob, uint32_t ciphertext_length,
                            uint8_t iv[16]) {
  copy_bytes(iv, blob, 16);
  auto* work = static_cast<uint8_t*>(malloc(ciphertext_length));
  if (work == nullptr) return nullptr;
  copy_bytes(work, blob + 16, ciphertext_length);
  return work;
}

void free_working_buffer(uint8_t* work, uint32_t size) {
  if (work == nullptr) return;
  secure_wipe(work, size);
  free(work);
}

namespace {

// Bytes of stack wiped below the caller's stack pointer. The frames' depth is
// up to the compiler. Built with ROOTCHECKER_TEST_STACK_WIPE_BYTES at steps
// of 128, stack_residue_test (Release) still found key material at:
//   x86-clang   AES-NI 384, software 512 (eight vector registers for eleven
//               round keys: the instructions' path spills them)
//   x86 g++     AES-NI 256, software 128
//   x86-64 g++  AES-NI none at 128, software 128
// and none a step above; 768 leaves a step of margin over the deepest.
#ifndef ROOTCHECKER_TEST_STACK_WIPE_BYTES  // for finding the depth
[[maybe_unused]] constexpr unsigned kStackWipeBytes = 768;
#else
[[maybe_unused]] constexpr unsigned kStackWipeBytes =
    ROOTCHECKER_TEST_STACK_WIPE_BYTES;
#endif

// Wipes the stack below the caller's stack pointer, where the cipher's frames
// were: its caller runs the cipher out of line (run_cipher) and calls this
// right after from the same place. Inlining cannot move cipher code above
// that point: with -flto the optimiser may inline the cipher into any caller
// it sees, and noinline is what keeps it in run_cipher.
__attribute__((noinline)) void wipe_cipher_traces() {
  // Registers first, so that nothing the wipe calls can save them.
  clear_vector_registers();
#if !defined(ROOTCHECKER_BENCH_WITHOUT_TRACE_WIPE)  // only the benchmark's copy
  wipe_below_stack_pointer<kStackWipeBytes>();
#endif
}

// The cipher, out of line: whatever the optimiser inlines into it (with
// -flto, all of the cipher) keeps its round keys and spills in this frame and
// the ones below it, where wipe_cipher_traces goes next. The context and the
// key are the caller's, which wipes them itself.
__attribute__((noinline)) void run_cipher(AES_ctx* ctx, const uint8_t key[16],
                                          const uint8_t iv[16], uint8_t* work,
                                          uint32_t size) {
  AES_init_ctx_iv(ctx, key, iv);
  AES_CBC_decrypt_buffer(ctx, work, size);
}

// decrypt_blob_ciphertext for a caller that holds the signals off already.
void decrypt_with_signals_blocked(const uint8_t key[16], const uint8_t iv[16],
                                  uint8_t* work, uint32_t size) {
  AES_ctx ctx;
  secure_wipe(&ctx, sizeof ctx);
  run_cipher(&ctx, key, iv, work, size);
  wipe_cipher_traces();
  // Round key 0 is the key itself.
  secure_wipe(&ctx, sizeof ctx);
}

// Builds the key from the shares, out of line: its bytes pass through
// registers, and a function of its own gives the callee-saved ones back as it
// found them, so that only registers restore_signal_mask clears can keep them.
// The shares are constants: left in sight, the optimiser XORs them at build
// time and keeps the whole key in the binary. The empty asm may have changed
// both pointers as far as the compiler knows, so their bytes are read and
// combined here, at run time, and nowhere else.
__attribute__((noinline)) void build_key(uint8_t key[16]) {
  const uint8_t* share_a = key_share_a;
  const uint8_t* share_b = key_share_b;
  __asm__("" : "+r"(share_a), "+r"(share_b));
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(share_a[i] ^ share_b[i]);
  }
}

}  // namespace

bool decrypt_blob_ciphertext(const uint8_t key[16], const uint8_t iv[16],
                             uint8_t* work, uint32_t size) {
  kernel_sigset caller_mask;
  if (!block_all_signals(&caller_mask)) return false;
  decrypt_with_signals_blocked(key, iv, work, size);
  if (!restore_signal_mask(caller_mask)) {
    secure_wipe(work, size);
    return false;
  }
  return true;
}

int32_t password_length_from_padding(const uint8_t* work, uint32_t size) {
  const uint8_t padding = work[size - 1];
  if (padding == 0 || padding > 16) return -1;
  return static_cast<int32_t>(size - padding);
}

int32_t open_password_blob(const uint8_t iv[16], uint8_t* work, uint32_t size) {
  // One mask over building the key, the cipher and every wipe; without it,
  // no key.
  kernel_sigset caller_mask;
  if (!block_all_signals(&caller_mask)) return kPasswordNotMasked;
  uint8_t key[16];
  build_key(key);
  decrypt_with_signals_blocked(key, iv, work, size);
  secure_wipe(key, sizeof key);
  // A mask left changed must not pass for success: the password goes too.
  if (!restore_signal_mask(caller_mask)) {
    secure_wipe(work, size);
    return kPasswordNotMasked;
  }
  return password_length_from_padding(work, size);
}

int32_t decrypt_password_blob(const uint8_t* blob, uint32_t blob_length,
                              uint8_t** password) {
  *password = nullptr;
  const uint32_t ciphertext_length =
      password_blob_ciphertext_length(blob_length);
  if (ciphertext_length == 0) return kPasswordRejected;
  uint8_t iv[16];
  uint8_t* work = take_password_blob(blob, ciphertext_length, iv);
  if (work == nullptr) return kPasswordOutOfMemory;
  const int32_t password_length =
      open_password_blob(iv, work, ciphertext_length);
  if (password_length < 0) {
    free_working_buffer(work, ciphertext_length);
    return password_length == kPasswordNotMasked ? kPasswordNotMasked
                                                 : kPasswordRejected;
  }
  *password = work;
  return password_length;
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
    JNIEnv* env, jobject /*receiver*/, jbyteArray blob) {
  if (blob == nullptr) return nullptr;
  const uint32_t ciphertext_length = password_blob_ciphertext_length(
      static_cast<uint32_t>(env->GetArrayLength(blob)));
  if (ciphertext_length == 0) return nullptr;
  jbyte* elements = env->GetByteArrayElements(blob, nullptr);
  if (elements == nullptr) return nullptr;

  uint8_t iv[16];
  uint8_t* work = take_password_blob(reinterpret_cast<const uint8_t*>(elements),
                                     ciphertext_length, iv);
  // JNI_ABORT: nothing is copied back, so the caller's array never changes.
  env->ReleaseByteArrayElements(blob, elements, JNI_ABORT);
  if (work == nullptr) return nullptr;

  jbyteArray result = nullptr;
  const int32_t password_length =
      open_password_blob(iv, work, ciphertext_length);
  if (password_length >= 0) {
    result = env->NewByteArray(password_length);
    if (result != nullptr) {
      env->SetByteArrayRegion(result, 0, password_length,
                              reinterpret_cast<const jbyte*>(work));
    }
  }
  free_working_buffer(work, ciphertext_length);
  return result;
}
