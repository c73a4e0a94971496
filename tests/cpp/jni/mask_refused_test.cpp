// Decryption when the kernel refuses to set the signal mask: a seccomp
// filter, on one thread only, makes rt_sigprocmask fail with EPERM, as a
// sandbox's errno rule (or a hook of libc's mask calls) would. Then no key
// may be built and nothing decrypted, since the round keys would sit in
// registers that any signal frame saves, and the caller's mask must stay as
// it was.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cipher_call_log.h"
#include "glue_test_support.h"
#include "native/password_decrypter.h"
#include "support/fake_jni.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
#error "no seccomp architecture for this target"
#endif

// Installs, for the calling thread alone (no TSYNC), a filter that fails
// rt_sigprocmask with EPERM. Returns why it could not, or "" once the
// kernel is seen refusing the call.
std::string refuse_mask_changes_on_this_thread() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigprocmask, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {
      static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + strerror(errno);
  }
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return std::string("seccomp(SECCOMP_SET_MODE_FILTER): ") + strerror(errno) +
           " (qemu-user takes no filter)";
  }
  uint64_t mask = 0;
  if (syscall(__NR_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask) !=
          -1 ||
      errno != EPERM) {
    return "the filter is installed but rt_sigprocmask still works (an "
           "emulator or valgrind makes the call in the kernel's stead)";
  }
  return "";
}

// The thread's blocked signals as the kernel reports them, read without
// rt_sigprocmask.
std::string blocked_signals() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return line;
  }
  return "no SigBlk line";
}

// Runs `body` in a new thread with SIGUSR1 blocked and mask changes refused;
// returns why the refusal could not be set up, or "". `mask_before` and
// `mask_after` are the thread's SigBlk lines around `body`.
std::string with_mask_refused(const std::function<void()>& body,
                              std::string& mask_before,
                              std::string& mask_after) {
  std::string unavailable;
  std::thread([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) {
      unavailable = "pthread_sigmask";
      return;
    }
    unavailable = refuse_mask_changes_on_this_thread();
    if (!unavailable.empty()) return;
    mask_before = blocked_signals();
    body();
    mask_after = blocked_signals();
  }).join();
  return unavailable;
}

class MaskRefusedKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(test_seed());
    plaintext_ = plaintext_ending_in(rng, 3, 7);
    blob_ = sealed_blob(rng, plaintext_);
  }

  Bytes plaintext_;
  Bytes blob_;
};

// The layers in turn: the core's decrypt_password_blob and
// open_password_blob, and nativeDecrypt.
TEST_F(MaskRefusedKernelTest, NoKeyIsBuiltAndNothingDecrypted) {
  int32_t result = 0;
  uint8_t* password = nullptr;
  // Notes the cipher's key setup, if it runs.
  FakeJniEnv cipher_calls;
  std::string before, after;
  std::string unavailable = with_mask_refused(
      [&] {
        CipherCallLog log(cipher_calls);
        result = decrypt_password_blob(
            blob_.data(), static_cast<uint32_t>(blob_.size()), &password);
      },
      before, after);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  EXPECT_EQ(result, kPasswordNotMasked);
  EXPECT_EQ(password, nullptr);
  if (password != nullptr) {
    free_working_buffer(password, static_cast<uint32_t>(blob_.size() - 16));
  }
  EXPECT_TRUE(cipher_calls.calls().empty()) << cipher_calls.report();
  EXPECT_EQ(after, before) << "the caller's mask changed";

  // The working buffer keeps the ciphertext.
  const Bytes ciphertext(blob_.begin() + 16, blob_.end());
  Bytes work = ciphertext;
  unavailable = with_mask_refused(
      [&] {
        CipherCallLog log(cipher_calls);
        result = open_password_blob(blob_.data(), work.data(),
                                    static_cast<uint32_t>(work.size()));
      },
      before, after);
  ASSERT_EQ(unavailable, "");
  EXPECT_EQ(result, kPasswordNotMasked);
  EXPECT_EQ(to_hex(work), to_hex(ciphertext)) << "decrypted unmasked";
  EXPECT_TRUE(cipher_calls.calls().empty()) << cipher_calls.report();
  EXPECT_EQ(after, before) << "the caller's mask changed";

  // nativeDecrypt: null, the elements given back, no cipher call.
  FakeJniEnv fake;
  jbyteArray array = fake.set_blob(blob_);
  jbyteArray out = nullptr;
  unavailable = with_mask_refused(
      [&] {
        CipherCallLog log(fake);
        out =
            Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
                fake.env(), nullptr, array);
      },
      before, after);
  ASSERT_EQ(unavailable, "");
  EXPECT_EQ(out, nullptr);
  const std::vector<std::string> expected = {
      "GetArrayLength(blob)", "GetByteArrayElements(blob)",
      "ReleaseByteArrayElements(blob, JNI_ABORT)"};
  EXPECT_EQ(fake.calls(), expected) << fake.report();
  EXPECT_TRUE(fake.violations().empty()) << fake.report();
  EXPECT_TRUE(fake.leaks().empty()) << fake.report();
  EXPECT_EQ(fake.blob(), blob_);
  EXPECT_EQ(after, before) << "the caller's mask changed";
}

}  // namespace
