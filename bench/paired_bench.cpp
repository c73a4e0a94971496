// The figures that a ratio compares, taken side by side. Google Benchmark
// runs one benchmark after another, so load that comes and goes between them
// lands in their ratio; here each group of figures is timed in interleaved
// rounds (every member once per round, the order turning by one each round)
// and each ratio is taken within a round. Reported: the median of the
// per-round values, with their quartiles and range.
//
//   rootchecker_paired_bench [--rounds=N] [--round_ms=MS] [--summary_out=FILE]
//
// Times are the thread's CPU time (user and system), in ns per call.
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_blobs.h"
#include "cipher/aes.h"
#include "cipher/aes_internal.h"
#include "native/password_decrypter.h"
#include "platform/signal_mask.h"

namespace {

// Rounds per group, from --rounds. With an odd count such as 31, the median is one of the measured
// values.
int g_rounds = 31;
// Target CPU time for each member's batch in one round, in ns. 10e6 is 10 ms; --round_ms sets it.
double g_round_ns = 10e6;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "rootchecker_paired_bench: %s\n", message.c_str());
  std::exit(2);
}

// CPU time of this thread alone, so time the scheduler gives to other processes stays out of every
// figure.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// An empty asm that takes the value's address and clobbers memory. The compiler must assume the
// value is read, so the loop that computes it cannot be removed.
template <typename T>
void keep(T& value) {
  __asm__ __volatile__("" : : "g"(&value) : "memory");
}

// One member of a group: `run(n)` makes n calls; `before` (a path choice)
// runs untimed before each batch.
struct Member {
  // key names the figures in the summary file and in g_rounds_of; what is the printed label.
  std::string key, what;
  std::function<void()> before;
  std::function<void(long)> run;
  // Batch size, set by calibrate before any timed round.
  long calls = 1;
  std::vector<double> ns;  // per round, ns per call

  Member(std::string k, std::string w, std::function<void()> b,
         std::function<void(long)> r)
      : key(std::move(k)),
        what(std::move(w)),
        before(std::move(b)),
        run(std::move(r)) {}
};

// Doubles the batch until it takes at least a quarter of a round (or reaches 2^26 calls), then
// scales it to fill a whole round. With 10 ms rounds, 4096 calls taking 3 ms give 4096 * 10e6 /
// 3e6 = 13653 calls. before runs ahead of each trial, so the path is set as in the timed rounds.
long calibrate(Member& m) {
  long calls = 1;
  while (true) {
    m.before();
    const double t0 = thread_cpu_ns();
    m.run(calls);
    const double elapsed = thread_cpu_ns() - t0;
    if (elapsed >= g_round_ns / 4 || calls >= (1L << 26)) {
      // The max with 1.0 stops a batch whose clock did not advance from dividing by zero.
      return std::max(
          1L, static_cast<long>(static_cast<double>(calls) * g_round_ns /
                                std::max(1.0, elapsed)));
    }
    calls *= 2;
  }
}

struct Spread {
  double min, q1, median, q3, max;
};

// Interpolates linearly between neighbours in sorted order. v is a copy, so the caller's per-round
// order, which ratios pair by, is kept. With 31 values and q = 0.25, at = 7.5, halfway between the
// 8th and 9th smallest.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(at);
  const size_t hi = std::min(v.size() - 1, lo + 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

Spread spread(const std::vector<double>& v) {
  return {quantile(v, 0), quantile(v, 0.25), quantile(v, 0.5),
          quantile(v, 0.75), quantile(v, 1)};
}

// Summary lines for --summary_out, filled as groups finish and written once at the end.
std::ostringstream g_tsv;
// Each member's per-round figures by key, kept so paired can combine members of the same round. A
// key recorded twice keeps the later group's figures.
std::map<std::string, std::vector<double>> g_rounds_of;

void record(const std::string& key, const Spread& s) {
  g_tsv << key << '\t' << s.median << '\n'
        << key << "_min\t" << s.min << '\n'
        << key << "_q1\t" << s.q1 << '\n'
        << key << "_q3\t" << s.q3 << '\n'
        << key << "_max\t" << s.max << '\n';
}

// Each member is calibrated, then run once untimed, then timed once per round.
void interleave(const std::string& title, std::vector<Member> members) {
  for (Member& m : members) m.calls = calibrate(m);
  // A warm-up round, untimed.
  for (Member& m : members) {
    m.before();
    m.run(m.calls);
  }
  const size_t n = members.size();
  for (int r = 0; r < g_rounds; ++r) {
    for (size_t i = 0; i < n; ++i) {
      // Round r starts at member r mod n, so the order turns by one each round. With two members,
      // the rounds go 0,1 then 1,0.
      Member& m = members[(i + static_cast<size_t>(r)) % n];
      m.before();
      // The clock starts after before(), so the path choice stays out of the figure.
      const double t0 = thread_cpu_ns();
      m.run(m.calls);
      m.ns.push_back((thread_cpu_ns() - t0) / static_cast<double>(m.calls));
    }
  }
  std::printf("%s (%d interleaved rounds; ns per call, median and min-max)\n",
              title.c_str(), g_rounds);
  for (Member& m : members) {
    const Spread s = spread(m.ns);
    std::printf("  %-62s %10.1f  (%.1f-%.1f)\n", m.what.c_str(), s.median,
                s.min, s.max);
    record(m.key, s);
    g_rounds_of[m.key] = m.ns;
  }
}

// A value per round from the recorded figures of the same rounds.
void paired(const std::string& key, const std::string& what,
            const std::function<double(size_t)>& per_round) {
  // per_round is called once for each round index, 0 to g_rounds - 1. Every key it reads must have
  // come through interleave earlier in this run.
  std::vector<double> values;
  for (size_t r = 0; r < static_cast<size_t>(g_rounds); ++r) {
    values.push_back(per_round(r));
  }
  const Spread s = spread(values);
  std::printf("  %-62s %10.3f  (quartiles %.3f-%.3f, min-max %.3f-%.3f)\n",
              what.c_str(), s.median, s.q1, s.q3, s.min, s.max);
  record(key, s);
}

// std::map::at and vector::at throw std::out_of_range on a key never recorded or a round past the
// end.
double at(const std::string& key, size_t round) {
  return g_rounds_of.at(key).at(round);
}

// The division happens inside each round and the spread is taken afterwards. Load that shifts
// between rounds therefore falls on numerator and denominator alike, which a ratio of two medians
// would not ensure.
void ratio(const std::string& key, const std::string& what,
           const std::string& numerator, const std::string& denominator) {
  paired(key, what,
         [&](size_t r) { return at(numerator, r) / at(denominator, r); });
}

// The path is process-wide state that the group's other members change, so it is set again before
// every batch. A path this machine lacks ends the run.
std::function<void()> path(AesPath p) {
  return [p] {
    if (!aes_choose_path(p)) die("that cipher path is not available here");
  };
}

// The before hook for members that need no path.
void nothing() {}

// keep ties each result to the loop, so every call counts as used.
void null_system_calls(long calls) {
  for (long i = 0; i < calls; ++i) {
    long result = syscall(SYS_getppid);
    keep(result);
  }
}

// The mask pair beside the two null system calls it comes down to.
void mask_group() {
  std::vector<Member> group;
  // One block-and-restore pair per counted call, to set against two bare system calls per counted
  // call below.
  group.emplace_back("signal_mask_pair",
                     "signal mask pair (block_all_signals + restore)", nothing,
                     [](long calls) {
                       for (long i = 0; i < calls; ++i) {
                         kernel_sigset caller_mask;
                         if (!block_all_signals(&caller_mask)) {
                           die("the signals could not be blocked");
                         }
                         if (!restore_signal_mask(caller_mask)) {
                           die("the signal mask could not be set back");
                         }
                       }
                     });
  // Two getppid calls per counted call, so both members report ns for the same unit.
  group.emplace_back("two_null_syscalls", "two null system calls (getppid)",
                     nothing, [](long calls) { null_system_calls(2 * calls); });
  interleave("The signal mask pair", group);
  std::printf("  per round:\n");
  ratio("ratio_mask_two_null", "mask pair / two null system calls",
        "signal_mask_pair", "two_null_syscalls");
  // The pair's excess over the two bare calls, per round, in ns.
  paired("mask_minus_two_null", "mask pair - two null system calls, ns",
         [](size_t r) {
           return at("signal_mask_pair", r) - at("two_null_syscalls", r);
         });
}

// The cipher alone and decrypt_password_blob, on both paths, at each blob
// size: the cipher's share is AES_init_ctx_iv and AES_CBC_decrypt_buffer
// over the blob's ciphertext (its size less the 16-byte IV).
void cipher_group(uint32_t size, bool hardware) {
  // Sealed under the configured key, so decrypt_password_blob succeeds on every call. The
  // cipher-only members use other patterned key and IV bytes.
  const std::vector<uint8_t> blob = sealed_blob(size);
  // The ciphertext after the 16-byte IV: 16, 32 and 64 bytes for the 32, 48 and 80-byte blobs.
  const uint32_t length = size - 16;
  const std::vector<uint8_t> key = pattern(16, 1);
  const std::vector<uint8_t> iv = pattern(16, 3);
  // Decrypted in place on every call, so its contents change from call to call. The lambda holds
  // its own reference to it through the shared pointer.
  auto buffer = std::make_shared<std::vector<uint8_t>>(pattern(length, 4));
  const std::string s = std::to_string(size);
  std::vector<Member> group;
  std::vector<std::pair<std::string, AesPath>> paths{{"sw", AesPath::software}};
  if (hardware) paths.insert(paths.begin(), {"hw", AesPath::hardware});
  for (const auto& [name, p] : paths) {
    const std::string on = name == "hw" ? "AES instructions" : "software";
    // [&] captures key, iv, length and blob by reference. They outlive the lambdas because
    // interleave runs them all before cipher_group returns.
    group.emplace_back("cipher_" + name + "_" + s,
                       "AES_init_ctx_iv + AES_CBC_decrypt_buffer (" +
                           std::to_string(length) + " B), " + on,
                       path(p), [&, buffer](long calls) {
                         for (long i = 0; i < calls; ++i) {
                           // A fresh context each call, so key setup is in every call's figure.
                           AES_ctx ctx;
                           AES_init_ctx_iv(&ctx, key.data(), iv.data());
                           AES_CBC_decrypt_buffer(&ctx, buffer->data(), length);
                           keep(ctx);
                         }
                       });
    group.emplace_back(
        "blob_" + name + "_" + s,
        "decrypt_password_blob, " + s + " B blob, " + on, path(p),
        [&](long calls) {
          for (long i = 0; i < calls; ++i) {
            uint8_t* password = nullptr;
            if (decrypt_password_blob(blob.data(),
                                      static_cast<uint32_t>(blob.size()),
                                      &password) < 0) {
              die("the blob did not decrypt");
            }
            // Each decrypted password goes back through free_working_buffer inside the timed loop,
            // so that cost is in the blob figure.
            free_working_buffer(password, length);
          }
        });
  }
  interleave("The cipher, " + s + " B blob", group);
  // Without the hardware path there are no hw figures to divide by.
  if (hardware) {
    std::printf("  per round:\n");
    ratio("ratio_cipher_sw_hw_" + s, "cipher, software / AES instructions",
          "cipher_sw_" + s, "cipher_hw_" + s);
    ratio("ratio_blob_sw_hw_" + s,
          "decrypt_password_blob, software / AES instructions", "blob_sw_" + s,
          "blob_hw_" + s);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// cpuid leaf 1, which aes_hardware_available asks. In a virtual machine the
// instruction exits to the hypervisor.
void cpuid_group() {
  std::vector<Member> group;
  group.emplace_back("cpuid", "one cpuid (leaf 1)", nothing, [](long calls) {
    for (long i = 0; i < calls; ++i) {
      // Volatile: cpuid.h's __cpuid may be hoisted out of
      // the loop.
      unsigned a = 1, b = 0, c = 0, d = 0;
      // Leaf 1 in eax, subleaf 0 in ecx. All four registers are outputs, so the compiler knows
      // each is overwritten.
      __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
      keep(c);
    }
  });
  group.emplace_back("hardware_available", "aes_hardware_available()", nothing,
                     [](long calls) {
                       for (long i = 0; i < calls; ++i) {
                         bool available = aes_hardware_available();
                         keep(available);
                       }
                     });
  // null_system_calls serves as the run directly: one getppid per counted call.
  group.emplace_back("one_null_syscall", "one null system call (getppid)",
                     nothing, null_system_calls);
  interleave("cpuid", group);
  std::printf("  per round:\n");
  ratio("ratio_cpuid_null", "cpuid / one null system call", "cpuid",
        "one_null_syscall");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string summary_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind with position 0 tests for the prefix. Each value starts right after its prefix of 9,
    // 11 or 14 characters.
    if (arg.rfind("--rounds=", 0) == 0) {
      // atoi gives 0 for text that is not a number, which the check below rejects.
      g_rounds = std::atoi(arg.c_str() + 9);
    } else if (arg.rfind("--round_ms=", 0) == 0) {
      g_round_ns = std::atof(arg.c_str() + 11) * 1e6;
    } else if (arg.rfind("--summary_out=", 0) == 0) {
      summary_out = arg.substr(14);
    } else {
      die("unknown argument " + arg +
          " (--rounds=N --round_ms=MS --summary_out=FILE)");
    }
  }
  // Guards quantile, which needs at least one value, and calibrate, whose target must be positive.
  if (g_rounds < 1 || g_round_ns <= 0) die("rounds and round_ms must be > 0");
  // Asked once. The answer decides whether each cipher group gets hardware members and their
  // ratios.
  const bool hardware = aes_hardware_available();
  std::printf("hardware AES path: %s\n", hardware ? "available" : "none");
  g_tsv << "hardware_path\t" << (hardware ? 1 : 0) << '\n';

  mask_group();
  for (uint32_t size : {32u, 48u, 80u}) cipher_group(size, hardware);
#if defined(__x86_64__) || defined(__i386__)
  cpuid_group();
#endif
  // Written only after every group has run, so a run that dies leaves no partial summary file.
  if (!summary_out.empty()) std::ofstream(summary_out) << g_tsv.str();
  return 0;
}
