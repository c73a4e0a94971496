// Any signal can reach a thread in the middle of nativeDecrypt: a timer's, or
// SIGSEGV or SIGTRAP sent with tgkill by another thread of the app. Its
// handler, like a crash reporter's or a profiler's, sees its own frame: the
// registers the kernel saved there, on the thread's stack or on the
// alternate signal stack. Here decryptions run one after another while
// signals arrive, and the handler itself looks:
//  - at every aligned word of its frame, from its own stack pointer up to the
//    interrupted one (or to the top of the alternate stack), for a word of
//    the key schedule or of the cipher's state;
//  - when the signal was held back and is delivered as the mask is restored,
//    at every register the frame records: each one the library clears must be
//    zero in every byte, the system call's own must hold its arguments.
//
// Only the kernel writes frames as a device's would: under qemu-user the
// emulator writes them, hence the suite's name (these run in a VM there).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "glue_test_support.h"
#include "native/password_decrypter.h"
#include "platform/platform.h"
#include "support/fake_jni.h"
#include "support/secret_words.h"
#include "support/test_stack.h"

namespace {

alignas(64) uint8_t g_stack[256 * 1024];
alignas(64) uint8_t g_alt_stack[64 * 1024];

const SecretWords* g_secrets = nullptr;
volatile sig_atomic_t g_in_call = 0;
bool g_on_alternate_stack = false;
// The thread's mask during a call: what the library must restore.
uint64_t g_caller_mask = 0;

// What the handler saw, in plain counters and a few fixed records: it may
// not allocate (it can interrupt malloc).
struct Record {
  const std::string* what;  // the secret word, for a frame finding
  const char* reg;          // the register, for a register finding
  uint64_t value;
  size_t depth;
};
constexpr int kMaxRecords = 8;
std::atomic<int> g_signals_in_call{0};
std::atomic<int> g_frames_searched{0};
std::atomic<int> g_at_restore{0};
std::atomic<int> g_findings{0};
Record g_records[kMaxRecords];

void note(const Record& record) {
  const int n = g_findings.fetch_add(1);
  if (n < kMaxRecords) g_records[n] = record;
}

bool on_call_stack(uint64_t address) {
  const auto base = reinterpret_cast<uintptr_t>(g_stack);
  return address >= base && address + 8 <= base + sizeof g_stack;
}

// The system call that restores the mask: its arguments are in the frame
// (x86-64 and ARM keep them; the result replaces the first one on ARM and
// the number on x86-64).
bool restores_caller_mask(uint64_t set, uint64_t old, uint64_t size) {
  if (old != 0 || size != sizeof g_caller_mask || !on_call_stack(set)) {
    return false;
  }
  uint64_t mask;
  std::memcpy(&mask, reinterpret_cast<const void*>(static_cast<uintptr_t>(set)),
              sizeof mask);
  return mask == g_caller_mask;
}

void must_be_zero(const char* name, uint64_t value) {
  if (value != 0) note({nullptr, name, value, 0});
}

void vectors_must_be_zero(const uint8_t* registers, size_t count, size_t size,
                          const char* name) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t any = 0;
    for (size_t b = 0; b < size; ++b) any |= registers[i * size + b];
    if (any != 0) note({nullptr, name, i, 0});
  }
}

// Whether the instruction before `pc` is a system call: a signal held back
// is delivered as the call that unblocks it returns. (Later, the arguments
// may still sit in their registers.)
bool follows_system_call(uintptr_t pc, bool thumb) {
#if defined(__x86_64__) || defined(__i386__)
  (void)thumb;
  uint8_t before[2];
  std::memcpy(before, reinterpret_cast<const void*>(pc - 2), 2);
  return (before[0] == 0x0f && before[1] == 0x05) ||  // syscall
         (before[0] == 0xcd && before[1] == 0x80);    // int $0x80
#elif defined(__aarch64__)
  (void)thumb;
  uint32_t instruction;
  std::memcpy(&instruction, reinterpret_cast<const void*>(pc - 4), 4);
  return instruction == 0xd4000001u;  // svc #0
#elif defined(__arm__)
  if (thumb) {
    uint16_t instruction;
    std::memcpy(&instruction, reinterpret_cast<const void*>(pc - 2), 2);
    return instruction == 0xdf00u;  // svc #0
  }
  uint32_t instruction;
  std::memcpy(&instruction, reinterpret_cast<const void*>(pc - 4), 4);
  return instruction == 0xef000000u;  // svc #0
#endif
}

// Returns whether the frame is the one of a signal delivered as the library
// restored the mask, after checking its registers if so.
bool check_registers_at_restore(const ucontext_t* uc) {
#if defined(__x86_64__)
  const greg_t* r = uc->uc_mcontext.gregs;
  if (!follows_system_call(static_cast<uintptr_t>(r[REG_RIP]), false) ||
      r[REG_RDI] != SIG_SETMASK ||
      !restores_caller_mask(static_cast<uint64_t>(r[REG_RSI]),
                            static_cast<uint64_t>(r[REG_RDX]),
                            static_cast<uint64_t>(r[REG_R10]))) {
    return false;
  }
  // Left: rsp, rbp (the frame pointer), rip, the flags, rcx and r11 (the
  // syscall instruction's return address and flags).
  const std::pair<const char*, int> cleared[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"r8", REG_R8},   {"r9", REG_R9},
      {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}};
  for (const auto& [name, index] : cleared) {
    must_be_zero(name, static_cast<uint64_t>(r[index]));
  }
  if (r[REG_RCX] != r[REG_RIP]) must_be_zero("rcx", 1);
  if (uc->uc_mcontext.fpregs != nullptr) {
    vectors_must_be_zero(
        reinterpret_cast<const uint8_t*>(uc->uc_mcontext.fpregs->_xmm), 16, 16,
        "xmm");
  }
#elif defined(__i386__)
  const greg_t* r = uc->uc_mcontext.gregs;
  if (!follows_system_call(static_cast<uint32_t>(r[REG_EIP]), false) ||
      r[REG_EBX] != SIG_SETMASK ||
      !restores_caller_mask(static_cast<uint32_t>(r[REG_ECX]),
                            static_cast<uint32_t>(r[REG_EDX]),
                            static_cast<uint32_t>(r[REG_ESI]))) {
    return false;
  }
  // Left: esp, ebp (the frame pointer, or the stack pointer that the fast
  // entry passes), eip, the flags and segments, and edi, which holds the
  // address of the kernel's entry.
  must_be_zero("eax", static_cast<uint32_t>(r[REG_EAX]));
  if (static_cast<uintptr_t>(static_cast<uint32_t>(r[REG_EDI])) !=
      rootchecker_x86_entry()) {
    must_be_zero("edi", static_cast<uint32_t>(r[REG_EDI]));
  }
  // The kernel's frame has the FXSR layout after the legacy one (magic 0 at
  // byte 110), with xmm0-7 from byte 272.
  const auto* fp = reinterpret_cast<const uint8_t*>(uc->uc_mcontext.fpregs);
  uint16_t magic = 0xffff;
  if (fp != nullptr) std::memcpy(&magic, fp + 110, sizeof magic);
#if defined(__SSE2__)
  if (magic != 0) {
    note({nullptr, "no FXSR state in the frame", magic, 0});
  } else {
    vectors_must_be_zero(fp + 272, 8, 16, "xmm");
  }
#endif
#elif defined(__aarch64__)
  const auto* x = uc->uc_mcontext.regs;
  if (!follows_system_call(uc->uc_mcontext.pc, false) ||
      x[8] != __NR_rt_sigprocmask || !restores_caller_mask(x[1], x[2], x[3])) {
    return false;
  }
  // Left: x1-x3 (checked above), x8, x29 (the frame pointer), x30, sp, pc;
  // on Android x18 too (the shadow call stack's).
  static const char* const kNames[] = {
      "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",
      "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19",
      "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28"};
  for (int i = 0; i <= 28; ++i) {
    if ((i >= 1 && i <= 3) || i == 8) continue;
#if defined(__ANDROID__)
    if (i == 18) continue;
#endif
    must_be_zero(kNames[i], x[i]);
  }
  // The vector registers: the FPSIMD record among the frame's records.
  const auto* at = reinterpret_cast<const uint8_t*>(uc->uc_mcontext.__reserved);
  const uint8_t* end = at + sizeof uc->uc_mcontext.__reserved;
  bool seen = false;
  while (at + 8 <= end) {
    uint32_t magic, size;
    std::memcpy(&magic, at, 4);
    std::memcpy(&size, at + 4, 4);
    if (magic == 0 || size < 8) break;
    if (magic == 0x46508001u && size >= 16 + 512) {  // FPSIMD_MAGIC
      vectors_must_be_zero(at + 16, 32, 16, "v");
      seen = true;
    }
    at += size;
  }
  if (!seen) note({nullptr, "no FPSIMD record in the frame", 0, 0});
#elif defined(__arm__)
  const mcontext_t& m = uc->uc_mcontext;
  if (!follows_system_call(m.arm_pc, (m.arm_cpsr & 0x20) != 0) ||
      m.arm_r7 != __NR_rt_sigprocmask ||
      !restores_caller_mask(m.arm_r1, m.arm_r2, m.arm_r3)) {
    return false;
  }
  // Left: r1-r3 (checked above), r7, ip (r7's own value meanwhile), fp, sp,
  // pc, cpsr.
  const std::pair<const char*, unsigned long> cleared[] = {
      {"r0", m.arm_r0}, {"r4", m.arm_r4}, {"r5", m.arm_r5},   {"r6", m.arm_r6},
      {"r8", m.arm_r8}, {"r9", m.arm_r9}, {"r10", m.arm_r10}, {"lr", m.arm_lr}};
  for (const auto& [name, value] : cleared) must_be_zero(name, value);
  // The VFP record in uc_regspace.
  const auto* at = reinterpret_cast<const uint8_t*>(uc->uc_regspace);
  const uint8_t* end = at + sizeof uc->uc_regspace;
  bool seen = false;
  while (at + 8 <= end) {
    uint32_t magic, size;
    std::memcpy(&magic, at, 4);
    std::memcpy(&size, at + 4, 4);
    if (magic == 0 || size < 8) break;
    if (magic == 0x56465001u && size >= 8 + 256) {  // VFP_MAGIC
#if defined(__ARM_NEON)
      vectors_must_be_zero(at + 8, 32, 8, "d");
#else
      vectors_must_be_zero(at + 8, 16, 8, "d");
#endif
      seen = true;
    }
    at += size;
  }
  if (!seen) note({nullptr, "no VFP record in the frame", 0, 0});
#else
#error "no register check for this architecture"
#endif
  return true;
}

uint64_t interrupted_stack_pointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_UESP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#elif defined(__arm__)
  return uc->uc_mcontext.arm_sp;
#endif
}

void look(int, siginfo_t*, void* context) {
  if (!g_in_call) return;
  g_signals_in_call.fetch_add(1);
  const auto* uc = static_cast<const ucontext_t*>(context);
  // The frame: from here up to where the interrupted code's stack was, or to
  // the top of the alternate stack.
  volatile uint8_t here = 0;
  const auto* low = const_cast<const uint8_t*>(&here);
  const uint8_t* top =
      g_on_alternate_stack
          ? g_alt_stack + sizeof g_alt_stack
          : reinterpret_cast<const uint8_t*>(
                static_cast<uintptr_t>(interrupted_stack_pointer(uc)));
  const auto* aligned = reinterpret_cast<const uint8_t*>(
      (reinterpret_cast<uintptr_t>(low) + 3) & ~uintptr_t{3});
  if (top > aligned && top - aligned < 64 * 1024) {
    g_frames_searched.fetch_add(1);
    for (const uint8_t* p = aligned; p + 4 <= top; p += 4) {
      uint32_t word;
      std::memcpy(&word, p, 4);
      if (const std::string* what = g_secrets->name_of(word)) {
        note({what, nullptr, word, static_cast<size_t>(top - p)});
      }
    }
  }
  if (check_registers_at_restore(uc)) g_at_restore.fetch_add(1);
}

uint64_t thread_mask() {
  uint64_t mask = 0;
  syscall(__NR_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
  return mask;
}

struct Call {
  const Bytes* blob;
  bool opened;
};

void decrypt_through_jni(void* argument) {
  auto* call = static_cast<Call*>(argument);
  FakeJniEnv fake;
  jbyteArray blob = fake.set_blob(*call->blob);
  g_in_call = 1;
  call->opened =
      Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
          fake.env(), nullptr, blob) != nullptr;
  g_in_call = 0;
}

// How the signals come: a timer of the thread's own, or another thread that
// sends them with tgkill.
enum class Sender { kThreadTimer, kTgkill };

// Sends `signal` to the calling thread every 50 us while it lives, to a
// handler on the alternate stack or not; then everything is put back.
class SignalSource {
 public:
  SignalSource(int signal, Sender sender, bool on_alternate_stack)
      : signal_(signal) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    EXPECT_EQ(sigaltstack(&alt, &old_alt_), 0);
    struct sigaction action {};
    action.sa_sigaction = look;
    sigemptyset(&action.sa_mask);
    action.sa_flags =
        SA_SIGINFO | SA_RESTART | (on_alternate_stack ? SA_ONSTACK : 0);
    EXPECT_EQ(sigaction(signal, &action, &old_action_), 0);
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (sender == Sender::kThreadTimer) {
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = signal;
#ifdef sigev_notify_thread_id
      event.sigev_notify_thread_id = tid;
#else
      event._sigev_un._tid = tid;
#endif
      EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer_), 0);
      itimerspec every{{0, 50000}, {0, 50000}};
      EXPECT_EQ(timer_settime(timer_, 0, &every, nullptr), 0);
      has_timer_ = true;
    } else {
      running_ = true;
      sender_ = std::thread([this, tid] {
        const pid_t pid = getpid();
        while (running_) {
          syscall(SYS_tgkill, pid, tid, signal_);
          timespec pause{0, 50000};
          nanosleep(&pause, nullptr);
        }
      });
    }
  }
  ~SignalSource() {
    if (has_timer_) timer_delete(timer_);
    if (sender_.joinable()) {
      running_ = false;
      sender_.join();
    }
    // Ignoring the signal drops one still pending.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_, &ignore, nullptr);
    sigaction(signal_, &old_action_, nullptr);
    sigaltstack(&old_alt_, nullptr);
  }
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

 private:
  int signal_;
  bool has_timer_ = false;
  timer_t timer_{};
  std::atomic<bool> running_{false};
  std::thread sender_;
  stack_t old_alt_{};
  struct sigaction old_action_ {};
};

std::string describe(const Record& r) {
  char text[160];
  if (r.what != nullptr) {
    std::snprintf(text, sizeof text, "%s (%08x), %zu bytes below the top",
                  r.what->c_str(), static_cast<uint32_t>(r.value), r.depth);
  } else {
    std::snprintf(text, sizeof text, "%s: %#llx", r.reg,
                  static_cast<unsigned long long>(r.value));
  }
  return text;
}

class SignalFrameKernelTest : public testing::Test {
 protected:
  void SetUp() override {
#ifdef ROOTCHECKER_ASAN
    GTEST_SKIP() << "AddressSanitizer's own signal handling and fake stacks: "
                    "the frames are searched in the plain builds";
#endif
  }
};

TEST_F(SignalFrameKernelTest, NoKeyMaterialInAnySignalFrame) {
  std::mt19937 rng(test_seed());
  SCOPED_TRACE(seed_trace(test_seed()));
  // 16 blocks: most of a call is the cipher.
  const Bytes plaintext = plaintext_ending_in(rng, 16, 5);
  // Sealed and its words computed in a child: OpenSSL and the expansion
  // here would leave them in this process's registers.
  const Bytes blob = sealed_elsewhere(rng, plaintext);
  const SecretWords secrets = SecretWords::of_blob(blob, plaintext);
  ASSERT_GT(secrets.size(), 44u);
  g_secrets = &secrets;

  struct Case {
    const char* name;
    int signal;
    Sender sender;
  };
  const Case cases[] = {
      {"SIGALRM from a per-thread timer", SIGALRM, Sender::kThreadTimer},
      {"SIGTRAP from a per-thread timer", SIGTRAP, Sender::kThreadTimer},
      {"SIGSEGV sent with tgkill", SIGSEGV, Sender::kTgkill},
  };
  // Calls stop once enough signals arrived during them (and enough of those
  // as the mask lifted), or after kMaxCalls.
  constexpr int kMaxCalls = 50000;
  constexpr int kEnoughInCall = 400;
  constexpr int kEnoughAtRestore = 100;
  constexpr int kFewestAtRestore = 20;
  for (const Case& c : cases) {
    for (const bool alternate : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (alternate ? ", frames on the alternate signal stack"
                              : ", frames on the thread's stack"));
      g_on_alternate_stack = alternate;
      g_signals_in_call = 0;
      g_frames_searched = 0;
      g_at_restore = 0;
      g_findings = 0;
      g_caller_mask = thread_mask();
      int calls = 0;
      int opened = 0;
      {
        SignalSource source(c.signal, c.sender, alternate);
        while (calls < kMaxCalls && g_findings == 0 &&
               (g_signals_in_call < kEnoughInCall ||
                g_at_restore < kEnoughAtRestore)) {
          Call call{&blob, false};
          run_on_stack(g_stack, sizeof g_stack, decrypt_through_jni, &call);
          ++calls;
          opened += call.opened ? 1 : 0;
        }
      }
      EXPECT_EQ(opened, calls);
      std::printf(
          "%s%s: %d calls, %d signals during them, %d as the mask "
          "lifted, %d findings\n",
          c.name, alternate ? " (alternate stack)" : "", calls,
          g_signals_in_call.load(), g_at_restore.load(), g_findings.load());
      std::vector<std::string> found;
      for (int i = 0; i < std::min<int>(g_findings, kMaxRecords); ++i) {
        found.push_back(describe(g_records[i]));
      }
      EXPECT_EQ(g_findings, 0)
          << "in " << calls << " calls (" << g_signals_in_call
          << " signals during them, " << g_at_restore
          << " as the mask lifted): " << testing::PrintToString(found);
      // "Nothing found" only where something was looked at.
      if (g_findings == 0) {
        EXPECT_GE(g_at_restore, kFewestAtRestore)
            << "too few signals were held back and delivered as the mask "
               "lifted, in "
            << calls << " calls (" << g_signals_in_call << " during them)";
      }
      EXPECT_EQ(g_frames_searched, g_signals_in_call);
    }
  }
  g_secrets = nullptr;
}

}  // namespace
