// Decryption when the kernel refuses to set the signal mask: a seccomp
// filter, on one thread only, makes rt_sigprocmask fail with EPERM, as a
// sandbox's errno rule (or a hook of libc's mask calls) would. Then no key
// may be built and nothing decrypted, since the round keys would sit in
// registers that any signal frame saves, and the caller's mask must stay as
// it was. When only the restore is refused, the decryption has happened but
// the thread is left with every signal blocked: the password must go, never
// to the caller. A restore refused once is retried.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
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

// Which rt_sigprocmask calls the filter stops.
enum class Refused {
  every_mask_change,  // all of them: the block fails
  restore,            // SIG_SETMASK alone: the block passes, the restore fails
};

// The filter's program for `refused`, answering with `action`.
std::vector<sock_filter> mask_filter(Refused refused, uint32_t action) {
  const bool by_how = refused == Refused::restore;
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigprocmask, 0,
               static_cast<uint8_t>(by_how ? 3 : 1)),
  };
  if (by_how) {
    // The low word of `how` (every ABI here is little-endian).
    code.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIG_SETMASK, 0, 1));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return code;
}

// Installs `code` for the calling thread alone (no TSYNC), with `flags`.
// Returns the kernel's result (a listener's descriptor, or 0), or -1 with
// `why` set.
long install_filter(std::vector<sock_filter> code, unsigned flags,
                    std::string& why) {
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + strerror(errno);
    return -1;
  }
  const long result =
      syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (result < 0) {
    why = std::string("seccomp(SECCOMP_SET_MODE_FILTER): ") + strerror(errno) +
          " (qemu-user takes no filter)";
  }
  return result;
}

// The thread's mask, through the system call itself; or the call's errno,
// negated.
int64_t mask_now() {
  uint64_t mask = 0;
  if (syscall(__NR_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask) !=
      0) {
    return -errno;
  }
  return static_cast<int64_t>(mask);
}

// Installs, for the calling thread alone, a filter that fails the `refused`
// calls with EPERM. Returns why it could not, or "" once the kernel is seen
// refusing them (and, for the restore alone, letting the block through).
std::string refuse_on_this_thread(Refused refused) {
  std::string why;
  if (install_filter(
          mask_filter(refused, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
          0, why) < 0) {
    return why;
  }
  const char* const emulated =
      "the filter is installed but rt_sigprocmask still works (an emulator or "
      "valgrind makes the call in the kernel's stead)";
  const int64_t mask = mask_now();
  if (refused == Refused::every_mask_change) {
    return mask == -EPERM ? "" : emulated;
  }
  // The control: the block passes, a restore to the very same mask fails.
  if (mask < 0) return "the filter refused SIG_BLOCK too";
  const uint64_t same = static_cast<uint64_t>(mask);
  if (syscall(__NR_rt_sigprocmask, SIG_SETMASK, &same, nullptr, sizeof same) !=
          -1 ||
      errno != EPERM) {
    return emulated;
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

// Runs `body` in a new thread with SIGUSR1 blocked and the `refused` mask
// changes refused; returns why the refusal could not be set up, or "".
// `mask_before` and `mask_after` are the thread's SigBlk lines around `body`.
std::string with_mask_refused(const std::function<void()>& body,
                              std::string& mask_before, std::string& mask_after,
                              Refused refused = Refused::every_mask_change) {
  std::string unavailable;
  std::thread([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) {
      unavailable = "pthread_sigmask";
      return;
    }
    unavailable = refuse_on_this_thread(refused);
    if (!unavailable.empty()) return;
    mask_before = blocked_signals();
    body();
    mask_after = blocked_signals();
  }).join();
  return unavailable;
}

// nativeDecrypt's calls when it hands out nothing: the blob read and given
// back untouched, no array made for a password.
void expect_blob_read_and_given_back(FakeJniEnv& fake) {
  const std::vector<std::string> expected = {
      "GetArrayLength(blob)", "GetByteArrayElements(blob)",
      "ReleaseByteArrayElements(blob, JNI_ABORT)"};
  EXPECT_EQ(fake.calls(), expected) << fake.report();
  EXPECT_TRUE(fake.violations().empty()) << fake.report();
  EXPECT_TRUE(fake.leaks().empty()) << fake.report();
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
  expect_blob_read_and_given_back(fake);
  EXPECT_EQ(fake.blob(), blob_);
  EXPECT_EQ(after, before) << "the caller's mask changed";
}

// The SigBlk line of a thread that blocked every signal it could: all but
// SIGKILL and SIGSTOP.
std::string every_signal_blocked() {
  const uint64_t mask = ~uint64_t{0} & ~(uint64_t{1} << (SIGKILL - 1)) &
                        ~(uint64_t{1} << (SIGSTOP - 1));
  char line[40];
  std::snprintf(line, sizeof line, "SigBlk:\t%016llx",
                static_cast<unsigned long long>(mask));
  return line;
}

// The restore refused, twice and for good: the decryption ran, but no layer
// hands out what it decrypted, and the thread is left with every signal
// blocked, as the docs say.
TEST_F(MaskRefusedKernelTest, ARefusedRestoreHandsOutNothing) {
  const std::string blocked = every_signal_blocked();
  int32_t result = 0;
  uint8_t* password = nullptr;
  std::string before, after;
  std::string unavailable = with_mask_refused(
      [&] {
        result = decrypt_password_blob(
            blob_.data(), static_cast<uint32_t>(blob_.size()), &password);
      },
      before, after, Refused::restore);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  EXPECT_EQ(result, kPasswordNotMasked);
  EXPECT_EQ(password, nullptr);
  if (password != nullptr) {
    free_working_buffer(password, static_cast<uint32_t>(blob_.size() - 16));
  }
  EXPECT_NE(before, blocked);
  EXPECT_EQ(after, blocked);

  // The working buffer held the password: wiped, on both of the core's
  // routes (the library's key; the sealing tool's own).
  const Bytes zeros(blob_.size() - 16, 0);
  Bytes work(blob_.begin() + 16, blob_.end());
  unavailable = with_mask_refused(
      [&] {
        result = open_password_blob(blob_.data(), work.data(),
                                    static_cast<uint32_t>(work.size()));
      },
      before, after, Refused::restore);
  ASSERT_EQ(unavailable, "");
  EXPECT_EQ(result, kPasswordNotMasked);
  EXPECT_EQ(to_hex(work), to_hex(zeros));
  EXPECT_EQ(after, blocked);

  std::mt19937 rng(test_seed());
  const Bytes key = random_bytes(rng, 16);
  work.assign(blob_.begin() + 16, blob_.end());
  bool decrypted = true;
  unavailable = with_mask_refused(
      [&] {
        decrypted =
            decrypt_blob_ciphertext(key.data(), blob_.data(), work.data(),
                                    static_cast<uint32_t>(work.size()));
      },
      before, after, Refused::restore);
  ASSERT_EQ(unavailable, "");
  EXPECT_FALSE(decrypted);
  EXPECT_EQ(to_hex(work), to_hex(zeros));
  EXPECT_EQ(after, blocked);

  // nativeDecrypt: null, and no array made for the password.
  FakeJniEnv fake;
  jbyteArray array = fake.set_blob(blob_);
  jbyteArray out = nullptr;
  unavailable = with_mask_refused(
      [&] {
        out =
            Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
                fake.env(), nullptr, array);
      },
      before, after, Refused::restore);
  ASSERT_EQ(unavailable, "");
  EXPECT_EQ(out, nullptr);
  expect_blob_read_and_given_back(fake);
  EXPECT_EQ(after, blocked);
}

// Answers the listener's notifications until `stop`: the first restore
// (SIG_SETMASK) with EPERM, every later one by letting the kernel run it.
void answer_restores(int listener, const std::atomic<bool>& stop,
                     std::atomic<int>& restores) {
  while (true) {
    pollfd ready = {listener, POLLIN, 0};
    const int n = poll(&ready, 1, 20);
    if (n == 0 && stop) return;
    if (n <= 0) continue;
    if ((ready.revents & POLLIN) == 0) return;  // no thread left to watch
    seccomp_notif request;
    memset(&request, 0, sizeof request);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    seccomp_notif_resp response;
    memset(&response, 0, sizeof response);
    response.id = request.id;
    if (restores++ == 0) {
      response.error = -EPERM;
    } else {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 &&
        response.flags != 0) {
      // A kernel without CONTINUE (before 5.5): answer, or the thread hangs.
      response.flags = 0;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }
}

// A restore refused once, through a user-notifier filter: the retry puts the
// caller's mask back and the password comes out. The count of restores the
// supervisor saw shows that the filter bit, and that the retry is what got
// through.
TEST_F(MaskRefusedKernelTest, ARestoreRefusedOnceIsRetried) {
  std::promise<long> listener_made;
  std::string why, before, after;
  std::atomic<bool> stop{false};
  std::atomic<int> restores{0};
  int restores_by_the_call = -1;
  int32_t result = 0;
  uint8_t* password = nullptr;
  std::thread caller([&] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    const long listener =
        install_filter(mask_filter(Refused::restore, SECCOMP_RET_USER_NOTIF),
                       SECCOMP_FILTER_FLAG_NEW_LISTENER, why);
    listener_made.set_value(listener);
    if (listener < 0) return;
    before = blocked_signals();
    result = decrypt_password_blob(
        blob_.data(), static_cast<uint32_t>(blob_.size()), &password);
    restores_by_the_call = restores.load();
    after = blocked_signals();
  });
  const long listener = listener_made.get_future().get();
  std::thread supervisor;
  if (listener >= 0) {
    supervisor = std::thread(answer_restores, static_cast<int>(listener),
                             std::cref(stop), std::ref(restores));
  }
  caller.join();
  stop = true;
  if (supervisor.joinable()) supervisor.join();
  if (listener < 0) GTEST_SKIP() << why;
  close(static_cast<int>(listener));

  EXPECT_EQ(restores_by_the_call, 2) << "one refused restore, one retry";
  const int32_t expected_length = static_cast<int32_t>(plaintext_.size() - 7);
  ASSERT_EQ(result, expected_length);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(to_hex(password, static_cast<size_t>(result)),
            to_hex(plaintext_.data(), static_cast<size_t>(result)));
  free_working_buffer(password, static_cast<uint32_t>(blob_.size() - 16));
  EXPECT_EQ(after, before) << "the caller's mask is not back";
}

}  // namespace
