// Drives the built librootchecker.so under the preloaded C library hook
// (libc_hook.cpp) and reports what the hook changed or saw:
//  - the count: two files that exist, the hook failing one of them, must
//    count 2;
//  - the key: no fill or copy is handed a word of the key schedule during
//    nativeDecrypt;
//  - the password comes out right;
//  - while the hook refuses libc's mask changes, the caller's signal mask
//    (SIGUSR1 and a real-time signal) is the same after each of the calls,
//    and no call decrypts after one of its mask changes was refused: that
//    call's cipher ran with every signal deliverable.
//
//   hook_driver --lib LIB --key-file HEX [--calls N] [--expect-fail]
//
// Exit status 0 when every check holds; 1 when one does not, or, with
// --expect-fail (for a library built to go through libc), when one of the
// count, key and mask checks missed its fault; 2 when the fixture itself
// does not work (the hook not preloaded, or not in front of libc).
// The key schedule as FIPS-197 defines it comes from OpenSSL's encryption
// key setup (deprecated, still there): a reference the library's code has no
// part in.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/aes.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hook_control.h"
#include "support/fake_jni.h"

namespace {

using CheckForRoot = jint(JNICALL*)(JNIEnv*, jobject, jobjectArray);
using Decrypt = jbyteArray(JNICALL*)(JNIEnv*, jobject, jbyteArray);
using Bytes = std::vector<uint8_t>;

[[noreturn]] void broken(const std::string& why) {
  std::printf("fixture broken: %s\n", why.c_str());
  std::exit(2);
}

Bytes key_from_file(const std::string& path) {
  std::ifstream in(path);
  std::string hex;
  in >> hex;
  if (hex.size() != 32) broken("no 32 hex digits in " + path);
  Bytes key(16);
  for (size_t i = 0; i < 16; ++i) {
    key[i] =
        static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

// The 44 words of the schedule as they lie in memory byte by byte, and
// byte-reversed, as a cipher that keeps them as native words on a
// little-endian machine holds them. A word whose four bytes are all equal
// (zero, say) would be found in any wiped buffer: none is left out silently.
Bytes schedule_words(const Bytes& key) {
  AES_KEY schedule;
  if (AES_set_encrypt_key(key.data(), 128, &schedule) != 0) {
    broken("AES_set_encrypt_key");
  }
  Bytes words;
  for (int i = 0; i < 44; ++i) {
    const uint32_t w = schedule.rd_key[i];
    const uint8_t be[4] = {
        static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
        static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    if (be[0] == be[1] && be[1] == be[2] && be[2] == be[3]) {
      broken("schedule word " + std::to_string(i) +
             " is one byte repeated: pick another key for this test");
    }
    words.insert(words.end(), be, be + 4);
    words.insert(words.end(), {be[3], be[2], be[1], be[0]});
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return words;
}

// A random IV, then `password` encrypted with PKCS#7 padding by OpenSSL.
Bytes sealed(const Bytes& key, const std::string& password) {
  Bytes blob(16);
  if (RAND_bytes(blob.data(), 16) != 1) broken("RAND_bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(password.size() + 16);
  int n = 0, last = 0;
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                         blob.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n,
                        reinterpret_cast<const uint8_t*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &last) != 1) {
    broken("EVP encryption");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + last));
  blob.insert(blob.end(), out.begin(), out.end());
  return blob;
}

// The thread's mask through the system call, with the kernel's 64-bit set.
uint64_t thread_mask() {
  uint64_t mask = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask) !=
      0) {
    broken("reading the mask");
  }
  return mask;
}

void set_thread_mask(uint64_t mask) {
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask) !=
      0) {
    broken("setting the mask");
  }
}

constexpr uint64_t signal_bit(int signal) {
  return uint64_t{1} << (signal - 1);
}

template <typename Function>
Function found(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) broken(std::string("no ") + name + ": " + dlerror());
  return reinterpret_cast<Function>(symbol);
}

struct Check {
  const char* name;
  bool holds;
};

}  // namespace

int main(int argc, char** argv) {
  std::string lib_path, key_path;
  int calls = 50;
  bool expect_fail = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lib" && i + 1 < argc) {
      lib_path = argv[++i];
    } else if (arg == "--key-file" && i + 1 < argc) {
      key_path = argv[++i];
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (arg == "--expect-fail") {
      expect_fail = true;
    } else {
      broken(
          "usage: hook_driver --lib LIB --key-file HEX [--calls N] "
          "[--expect-fail]");
    }
  }
  if (lib_path.empty() || key_path.empty() || calls < 1) broken("usage");

  // The hook, which LD_PRELOAD put in front of libc.
  const auto set_secrets =
      found<hook_set_secrets_fn>(RTLD_DEFAULT, ROOTCHECKER_HOOK_SET_SECRETS);
  const auto arm = found<hook_arm_fn>(RTLD_DEFAULT, ROOTCHECKER_HOOK_ARM);
  const auto disarm =
      found<hook_disarm_fn>(RTLD_DEFAULT, ROOTCHECKER_HOOK_DISARM);

  const Bytes key = key_from_file(key_path);
  const Bytes words = schedule_words(key);
  set_secrets(words.data(), words.size() / 4);
  const std::string password = "a hooked C library sees no key (0123456789)";
  const Bytes blob = sealed(key, password);

  // Two files that exist; the hook fails the second.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/hookXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) broken("mkdtemp");
  const std::string present[2] = {dir + "/present-1", dir + "/present-2"};
  for (const std::string& path : present) {
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd < 0) broken("creating " + path);
    syscall(SYS_close, fd);
  }
  setenv(ROOTCHECKER_HOOK_FAIL_PATH, present[1].c_str(), 1);

  // The hook works: libc says the file is not there, a copy of a schedule
  // word is seen, and libc's mask change is refused.
  if (access(present[1].c_str(), F_OK) == 0 || errno != ENOENT) {
    broken(
        "access() on the chosen path did not fail: the hook is not in "
        "front of libc");
  }
  {
    void* (*volatile copy)(void*, const void*, size_t) = memcpy;
    uint8_t target[8];
    HookFindings seen;
    arm();
    copy(target, words.data() + 4 * 20, sizeof target);
    const long refused = syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, target,
                                 sizeof(uint64_t));
    disarm(&seen);
    if (seen.secret_seen[kHookMemcpy] != 1) {
      broken("a memcpy of a schedule word went unseen");
    }
    if (refused != -1 || seen.masks_refused != 1) {
      broken("syscall(SYS_rt_sigprocmask) was not refused");
    }
  }

  void* lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) broken(std::string("dlopen: ") + dlerror());
  const auto check_for_root = found<CheckForRoot>(
      lib,
      "Java_com_torvanelk_pemblisk_utils_NativeRootChecker_nativeCheckForRoot");
  const auto decrypt = found<Decrypt>(lib,
                                      "Java_com_torvanelk_pemblisk_utils_"
                                      "NativePasswordDecrypter_nativeDecrypt");

  std::printf("library: %s\n", lib_path.c_str());

  // The count.
  jint count;
  unsigned long refused_in_count;
  {
    FakeJniEnv fake;
    jobjectArray paths = fake.set_paths({present[0], present[1]});
    arm();
    count = check_for_root(fake.env(), nullptr, paths);
    HookFindings seen;
    disarm(&seen);
    refused_in_count = seen.paths_refused;
  }
  std::printf(
      "count: %d of the 2 existing paths (the hook failed %lu of the "
      "library's file calls)\n",
      static_cast<int>(count), refused_in_count);

  // The decryptions.
  const uint64_t caller_mask = signal_bit(SIGUSR1) | signal_bit(40);
  unsigned long seen_by[kHookMemoryFunctionCount] = {};
  int calls_seeing_key = 0, masks_kept = 0, passwords_right = 0;
  int decrypted_unmasked = 0;
  unsigned long masks_refused = 0;
  uint64_t first_wrong_mask = caller_mask;
  for (int call = 0; call < calls; ++call) {
    FakeJniEnv fake;
    jbyteArray array = fake.set_blob(blob);
    set_thread_mask(caller_mask);
    arm();
    jbyteArray result = decrypt(fake.env(), nullptr, array);
    HookFindings seen;
    disarm(&seen);
    const uint64_t after = thread_mask();
    set_thread_mask(0);

    bool key_seen = false;
    for (int f = 0; f < kHookMemoryFunctionCount; ++f) {
      seen_by[f] += seen.secret_seen[f];
      key_seen = key_seen || seen.secret_seen[f] != 0;
    }
    calls_seeing_key += key_seen ? 1 : 0;
    masks_refused += seen.masks_refused;
    if (after == caller_mask) {
      ++masks_kept;
    } else if (first_wrong_mask == caller_mask) {
      first_wrong_mask = after;
    }
    if (seen.masks_refused != 0 && result != nullptr) ++decrypted_unmasked;
    const auto bytes = fake.result_bytes(result);
    if (bytes && std::string(bytes->begin(), bytes->end()) == password) {
      ++passwords_right;
    }
  }

  std::printf("key material: seen in %d of %d calls", calls_seeing_key, calls);
  const char* separator = ": ";
  for (int f = 0; f < kHookMemoryFunctionCount; ++f) {
    if (seen_by[f] == 0) continue;
    std::printf("%s%s %lu times", separator, hooked_memory_function_name(f),
                seen_by[f]);
    separator = ", ";
  }
  std::printf("\n");
  std::printf("password: right in %d of %d calls\n", passwords_right, calls);
  std::printf("caller's mask (%#llx) kept: %d of %d calls",
              static_cast<unsigned long long>(caller_mask), masks_kept, calls);
  if (masks_kept != calls) {
    std::printf(" (first one lost: %#llx after the call)",
                static_cast<unsigned long long>(first_wrong_mask));
  }
  std::printf(
      "; libc's mask calls refused: %lu; calls that decrypted after "
      "that (unmasked): %d\n",
      masks_refused, decrypted_unmasked);

  for (const std::string& path : present) unlink(path.c_str());
  rmdir(dir.c_str());

  const Check checks[] = {
      {"count", count == 2},
      {"key", calls_seeing_key == 0},
      {"mask", masks_kept == calls && decrypted_unmasked == 0},
  };
  const bool password_holds = passwords_right == calls;
  int failed = 0;
  for (const Check& check : checks) {
    std::printf("%s %s\n", check.holds ? "PASS" : "FAIL", check.name);
    failed += check.holds ? 0 : 1;
  }
  std::printf("%s password\n", password_holds ? "PASS" : "FAIL");
  if (expect_fail) {
    // The control still decrypts right: its faults are the hook's doing.
    const int missed =
        static_cast<int>(sizeof checks / sizeof checks[0]) - failed;
    if (missed > 0 || !password_holds) {
      std::printf("control: %d of the checks missed their fault%s\n", missed,
                  password_holds ? "" : ", and the password came out wrong");
      return 1;
    }
    std::printf("control: every check caught its fault\n");
    return 0;
  }
  return failed == 0 && password_holds ? 0 : 1;
}
