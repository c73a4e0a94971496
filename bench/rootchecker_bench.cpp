// Google Benchmark suite for the library's core, with OpenSSL, bare
// fopen/fclose (the reference the probe's ratio was first set against) and
// bare open/close with the probe's flags beside it for scale, and a summary of
// the ratios at the end.
//
// OpenSSL reads OPENSSL_ia32cap once, when libcrypto initialises, so one
// process cannot measure it both with and without AES-NI. The binary therefore
// re-executes itself once with AES-NI masked off; that child runs only the
// OpenSSL benchmarks (as "OpenSSL_CBC_noAESNI/...") and hands its results back
// through a file, and the parent prints every ratio of the run.
//
//   rootchecker_bench [--summary_out=FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_blobs.h"
#include "cipher/aes.h"
#include "cipher/aes_internal.h"
#include "native/password_decrypter.h"
#include "native/root_checker.h"
#include "native/secret_bytes.h"
#include "platform/platform.h"
#include "platform/signal_mask.h"

// The parent's environment, copied into the child's by run_masked_child.
extern char** environ;

namespace {

// Bits 57 (AES-NI) and 33 (PCLMULQDQ) of the first capability word.
constexpr char kMaskAesNi[] = "OPENSSL_ia32cap=~0x200000200000000";
// Set only in the child. Its presence selects the child's role, and its value names the file the
// child writes its results to.
constexpr char kChildRole[] = "ROOTCHECKER_BENCH_CHILD_RESULTS";

// Buffer sizes for the CBC benchmarks: 1, 64 and 4096 blocks.
constexpr uint32_t kCbcSizes[] = {16, 1024, 64 * 1024};
// Blob sizes as sealed_blob builds them: the IV plus 16, 32 or 64 bytes of ciphertext.
constexpr uint32_t kBlobSizes[] = {32, 48, 80};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "rootchecker_bench: %s\n", message.c_str());
  std::exit(2);
}

// --- The library ------------------------------------------------------------

void BM_KeyExpansion(benchmark::State& state) {
  std::vector<uint8_t> key = pattern(16, 1);
  // 176 bytes: eleven 16-byte round keys of AES-128.
  uint8_t round_keys[176];
  for (auto _ : state) {
    KeyExpansion(round_keys, key.data());
    // DoNotOptimize and ClobberMemory make the round keys count as read each iteration, so the
    // expansion is neither hoisted nor dropped.
    benchmark::DoNotOptimize(round_keys);
    benchmark::ClobberMemory();
  }
}

void BM_InvCipher(benchmark::State& state) {
  uint8_t round_keys[176];
  KeyExpansion(round_keys, pattern(16, 1).data());
  std::vector<uint8_t> block = pattern(16, 2);
  for (auto _ : state) {
    InvCipher(block.data(), round_keys);  // decrypts its own output each time
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  // 16 bytes per iteration, so the report shows throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

// blocks is a per-iteration count. kIsIterationInvariantRate multiplies it by the iterations and
// divides by the time, giving blocks per second. A 1024-byte buffer counts as 64 blocks per
// iteration.
void set_block_counter(benchmark::State& state, uint32_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(size / 16),
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AES_CBC_decrypt_buffer(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  // Set up once, outside the loop, so the timed part is the decryption alone.
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, pattern(16, 1).data(), pattern(16, 3).data());
  std::vector<uint8_t> buffer = pattern(size, 4);
  for (auto _ : state) {
    AES_CBC_decrypt_buffer(&ctx, buffer.data(), size);  // the chain goes on
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  set_block_counter(state, size);
}

// The same on the software cipher, whichever path the CPU allows: the path
// taken where the CPU has no AES instructions.
void BM_AES_CBC_decrypt_buffer_software(benchmark::State& state) {
  // The path is process-wide, so the default is saved and put back. Later benchmarks then run on
  // the path the CPU chose.
  const AesPath default_path = aes_path();
  aes_choose_path(AesPath::software);
  BM_AES_CBC_decrypt_buffer(state);
  aes_choose_path(default_path);
}

void BM_decrypt_password_blob(benchmark::State& state) {
  const std::vector<uint8_t> blob =
      sealed_blob(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh secret_bytes each iteration, so its setup and release are timed with the decryption.
    secret_bytes out;
    if (!decrypt_password_blob(blob.data(), static_cast<uint32_t>(blob.size()),
                               out)) {
      // SkipWithError marks the run failed, RecordingReporter drops it and the summary leaves out
      // its row. The break ends the loop at once.
      state.SkipWithError("the blob did not decrypt");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The pair of system calls that holds signals off around each decryption.
void BM_signal_mask_pair(benchmark::State& state) {
  for (auto _ : state) {
    // The mask block_all_signals writes here is the one restore_signal_mask is given.
    kernel_sigset caller_mask;
    if (!block_all_signals(&caller_mask)) {
      state.SkipWithError("the signals could not be blocked");
      break;
    }
    if (!restore_signal_mask(caller_mask)) {
      state.SkipWithError("the signal mask could not be set back");
      break;
    }
  }
}

// Two system calls that do nothing: the floor under the mask pair, which is
// two system calls too, on whatever kernel or VM runs this.
void BM_two_null_system_calls(benchmark::State& state) {
  for (auto _ : state) {
    // Each result goes through DoNotOptimize, so both calls stay in the loop.
    benchmark::DoNotOptimize(syscall(SYS_getppid));
    benchmark::DoNotOptimize(syscall(SYS_getppid));
  }
}

#if defined(__i386__)
// One null system call (getppid) through `entry`, as the library makes its
// calls on 32-bit x86.
long x86_null_call(uintptr_t entry) {
  // eax carries the call number in and the result out, and entry goes in edi. The memory and cc
  // clobbers cover whatever the entry changes.
  long result = SYS_getppid;
  __asm__ __volatile__("call *%[entry]"
                       : "+a"(result)
                       : [entry] "D"(entry)
                       : "memory", "cc");
  return result;
}

// The kernel's fast entry (the vDSO's, where the process has one) against
// int $0x80, which the library falls back to where there is none.
void BM_x86_null_call(benchmark::State& state, bool fast_entry) {
  const uintptr_t entry = fast_entry
                              ? rootchecker_x86_entry()
                              : reinterpret_cast<uintptr_t>(&rootchecker_int80);
  // rootchecker_x86_entry hands back the int $0x80 stub when there is no fast entry. Timing it
  // then would repeat the int80 row under the fast-entry name.
  if (fast_entry && entry == reinterpret_cast<uintptr_t>(&rootchecker_int80)) {
    state.SkipWithError("no fast entry in this process: int $0x80 only");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(x86_null_call(entry));
}
#endif

// --- OpenSSL, for scale
// -------------------------------------------------------

void BM_OpenSSL_CBC(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  // Uses the same patterned key, IV and input as BM_AES_CBC_decrypt_buffer.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is off, so each EVP_DecryptUpdate returns the whole input instead of holding back the
  // last block for a final call. The CBC chain carries on across iterations.
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, pattern(16, 1).data(),
                         pattern(16, 3).data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    die("OpenSSL could not set up AES-128-CBC decryption");
  }
  const std::vector<uint8_t> in = pattern(size, 4);
  // One block more than the input, the output room EVP_DecryptUpdate may need.
  std::vector<uint8_t> out(size + 16);
  int n = 0;
  for (auto _ : state) {
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  // Counted as blocks per second, like the library's CBC benchmark, so the rows compare directly.
  set_block_counter(state, size);
}

// --- The root check ----------------------------------------------------------

struct ProbePaths {
  // existing names a file that is created; missing names one in the same directory that never is.
  std::string existing, missing;
};

const ProbePaths& probe_paths() {
  // A function-local static: the directory is made once, on first use, and the same paths serve
  // every probe and open benchmark.
  static const ProbePaths paths = [] {
    // mkdtemp replaces the Xs and creates a new directory for this run alone.
    char dir[] = "/tmp/rootchecker-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) die("cannot make a temporary directory");
    ProbePaths p{std::string(dir) + "/su", std::string(dir) + "/busybox"};
    std::ofstream(p.existing) << "#!/bin/sh\n";
    return p;
  }();
  return paths;
}

void remove_probe_paths() {
  const ProbePaths& p = probe_paths();
  std::remove(p.existing.c_str());
  // The file goes first because rmdir removes only an empty directory, and missing was never
  // created. If no probe benchmark ran, this call creates the directory just before removing it.
  rmdir(p.existing.substr(0, p.existing.rfind('/')).c_str());
}

void BM_probe_path(benchmark::State& state, bool existing) {
  const std::string& path =
      existing ? probe_paths().existing : probe_paths().missing;
  // Timing a probe that fails (no descriptor free) would time the wrong path.
  const ProbeResult expected =
      existing ? ProbeResult::kOpened : ProbeResult::kNotOpened;
  // One untimed call checks the answer, so a wrong assumption ends the run before any timing.
  if (probe_path(path.c_str()) != expected) {
    die("probe_path does not answer as the benchmark assumes");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe_path(path.c_str()));
  }
}

void BM_fopen_fclose(benchmark::State& state, bool existing) {
  const std::string& path =
      existing ? probe_paths().existing : probe_paths().missing;
  for (auto _ : state) {
    FILE* stream = std::fopen(path.c_str(), "r");
    // Passing the stream through DoNotOptimize keeps the fopen from counting as unused.
    benchmark::DoNotOptimize(stream);
    if (stream != nullptr) std::fclose(stream);
  }
}

// The system calls probe_path makes, with nothing around them.
void BM_open_close(benchmark::State& state, bool existing) {
  const std::string& path =
      existing ? probe_paths().existing : probe_paths().missing;
  for (auto _ : state) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    benchmark::DoNotOptimize(fd);
    // On the missing path open fails and no close follows, so one system call is timed per
    // iteration.
    if (fd >= 0) ::close(fd);
  }
}

// --- Results and the summary
// ---------------------------------------------------

// Keeps, for each benchmark, its CPU time per iteration in ns: the median
// when repetitions are asked for, else the single run. CPU time (user and
// system, of the benchmark's thread) leaves out the time that other processes
// hold the CPU, so ratios stay meaningful on a busy machine.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // CPU ns per iteration by run name, such as BM_decrypt_password_blob/32.
  std::map<std::string, double> ns;

  void ReportRuns(const std::vector<Run>& runs) override {
    // Prints as the console reporter does, then records.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // GetAdjustedCPUTime is in the run's time unit. Dividing by that unit's multiplier gives
      // seconds, and 1e9 turns them into ns: 2.5 in microseconds is 2.5 / 1e6 * 1e9 = 2500 ns.
      const double per_iteration =
          run.GetAdjustedCPUTime() /
          benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      const std::string name = run.run_name.str();
      // With repetitions, the first plain run fills the entry and the median aggregate, reported
      // after the runs, replaces it. Without them, each run writes its own value.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") ns[name] = per_iteration;
      } else if (run.repetitions <= 1 || ns.count(name) == 0) {
        ns[name] = per_iteration;
      }
    }
  }
};

void write_results(const std::string& file,
                   const std::map<std::string, double>& ns) {
  std::ofstream out(file);
  // One name and value per line, tab-separated. Benchmark names hold no spaces, so read_results
  // can split on whitespace.
  for (const auto& [name, value] : ns) out << name << '\t' << value << '\n';
}

std::map<std::string, double> read_results(const std::string& file) {
  std::map<std::string, double> ns;
  std::ifstream in(file);
  std::string name;
  double value;
  while (in >> name >> value) ns[name] = value;
  return ns;
}

// Runs this binary again, with the same flags, AES-NI masked off and only the
// OpenSSL benchmarks; returns their results (empty if the child failed).
std::map<std::string, double> run_masked_child(int argc, char** argv) {
  // mkstemp creates the file and so reserves the name. The descriptor is closed because the child
  // opens the file by name.
  char results[] = "/tmp/rootchecker-bench-results-XXXXXX";
  const int fd = mkstemp(results);
  if (fd < 0) die("cannot make a results file");
  close(fd);

  // /proc/self/exe is this binary on Linux, so the child runs the same code.
  std::vector<std::string> args{"/proc/self/exe"};
  for (int i = 1; i < argc; ++i) {
    // Filter and output flags are left out, so the child neither runs other benchmarks nor writes
    // over the parent's output files. The prefix test also drops --benchmark_out_format.
    if (std::strncmp(argv[i], "--benchmark_filter", 18) != 0 &&
        std::strncmp(argv[i], "--benchmark_out", 15) != 0 &&
        std::strncmp(argv[i], "--benchmark_format", 18) != 0) {
      args.emplace_back(argv[i]);
    }
  }
  // Matches OpenSSL_CBC_noAESNI, the only benchmarks the child registers.
  args.emplace_back("--benchmark_filter=^OpenSSL_CBC");
  std::vector<char*> child_argv;
  for (std::string& arg : args) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  std::string role = std::string(kChildRole) + "=" + results;
  // The mask goes first, and any OPENSSL_ia32cap the parent had is dropped. libcrypto in the child
  // therefore sees only the mask.
  std::vector<char*> child_env{const_cast<char*>(kMaskAesNi), role.data()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) child_env.push_back(*e);
  }
  child_env.push_back(nullptr);

  // Flushed so the heading printed before the spawn appears ahead of the child's output on a
  // shared stdout.
  std::fflush(stdout);
  pid_t pid = 0;
  int status = 0;
  // A failed spawn, a failed wait, a signal or a nonzero exit all count as failure. The results
  // file is then removed, and the summary lacks the noAESNI rows and their ratios.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv.data(),
                  child_env.data()) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "rootchecker_bench: the run without AES-NI failed\n");
    std::remove(results);
    return {};
  }
  std::map<std::string, double> ns = read_results(results);
  std::remove(results);
  return ns;
}

void print_summary(const std::map<std::string, double>& ns,
                   const std::string& summary_out) {
  std::ostringstream tsv;
  std::printf("\nSummary: CPU time per call, median over repetitions if any\n");
  // A missing name reads as -1, which row and ratio then skip.
  auto find = [&](const std::string& name) {
    auto it = ns.find(name);
    return it == ns.end() ? -1.0 : it->second;
  };
  auto row = [&](const std::string& key, const std::string& what, double value,
                 const char* unit) {
    if (value < 0) return;
    std::printf("  %-58s %10.2f %s\n", what.c_str(), value, unit);
    tsv << key << '\t' << value << '\n';
  };
  auto ratio = [&](const std::string& key, const std::string& what,
                   double numerator, double denominator, const char* target) {
    // A ratio is left out when either side is missing or the denominator is zero.
    if (numerator < 0 || denominator <= 0) return;
    const double r = numerator / denominator;
    std::printf("  %-58s %10.2f x %s\n", what.c_str(), r, target);
    tsv << key << '\t' << r << '\n';
  };

  row("KeyExpansion", "KeyExpansion", find("BM_KeyExpansion"), "ns");
  row("InvCipher", "InvCipher, one block", find("BM_InvCipher"), "ns");
  for (uint32_t size : kCbcSizes) {
    const std::string s = std::to_string(size);
    const double ours = find("BM_AES_CBC_decrypt_buffer/" + s);
    const double plain = find("OpenSSL_CBC_noAESNI/" + s);
    const double aesni = find("OpenSSL_CBC/" + s);
    const double software = find("BM_AES_CBC_decrypt_buffer_software/" + s);
    row("cbc_" + s, "AES_CBC_decrypt_buffer, " + s + " B", ours, "ns");
    row("cbc_sw_" + s, "AES_CBC_decrypt_buffer, software path, " + s + " B",
        software, "ns");
    row("openssl_noaesni_" + s,
        "OpenSSL AES-128-CBC without AES-NI, " + s + " B", plain, "ns");
    row("openssl_aesni_" + s, "OpenSSL AES-128-CBC with AES-NI, " + s + " B",
        aesni, "ns");
    ratio("ratio_cbc_noaesni_" + s,
          "AES_CBC_decrypt_buffer / OpenSSL without AES-NI, " + s + " B", ours,
          plain, "");
    // The target text appears only on the 1024-byte row.
    ratio("ratio_cbc_sw_noaesni_" + s,
          "AES_CBC_decrypt_buffer, software path / OpenSSL without AES-NI, " +
              s + " B",
          software, plain, size == 1024 ? "(target <= 8)" : "");
    ratio("ratio_cbc_aesni_" + s,
          "AES_CBC_decrypt_buffer / OpenSSL with AES-NI, " + s + " B", ours,
          aesni, "");
  }
  for (uint32_t size : kBlobSizes) {
    const std::string s = std::to_string(size);
    row("blob_" + s, "decrypt_password_blob, " + s + " B blob",
        find("BM_decrypt_password_blob/" + s), "ns");
  }
  row("signal_mask_pair", "signal mask pair (block + restore)",
      find("BM_signal_mask_pair"), "ns");
  row("two_null_syscalls", "two null system calls (getppid)",
      find("BM_two_null_system_calls"), "ns");
#if defined(__i386__)
  row("x86_null_fast_entry", "one null system call, the kernel's fast entry",
      find("BM_x86_null_call/fast_entry"), "ns");
  row("x86_null_int80", "one null system call, int $0x80",
      find("BM_x86_null_call/int80"), "ns");
#endif
  for (const char* which : {"existing", "missing"}) {
    const std::string w = which;
    const double probe = find("BM_probe_path/" + w);
    const double bare = find("BM_fopen_fclose/" + w);
    row("probe_" + w, "probe_path, " + w + " path", probe, "ns");
    row("fopen_" + w, "bare fopen/fclose, " + w + " path", bare, "ns");
    ratio("ratio_probe_" + w, "probe_path / bare fopen+fclose, " + w + " path",
          probe, bare, "");
    const double bare_open = find("BM_open_close/" + w);
    row("open_" + w, "bare open/close, " + w + " path", bare_open, "ns");
    ratio("ratio_probe_open_" + w,
          "probe_path / bare open+close, " + w + " path", probe, bare_open, "");
  }
  // The file gets key and value pairs: the printed figures without labels or units.
  if (!summary_out.empty()) std::ofstream(summary_out) << tsv.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string summary_out;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // --summary_out is taken out before Initialize, which would otherwise report it as
    // unrecognized.
    if (std::strncmp(argv[i], "--summary_out=", 14) == 0) {
      summary_out = argv[i] + 14;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  // Set only in the masked child, where it names the results file.
  const char* child_results = std::getenv(kChildRole);

  if (child_results != nullptr) {
    for (uint32_t size : kCbcSizes) {
      // Registered under a name of its own, so the child's figures do not clash with OpenSSL_CBC
      // when the parent merges them.
      benchmark::RegisterBenchmark("OpenSSL_CBC_noAESNI", BM_OpenSSL_CBC)
          ->Arg(size);
    }
  } else {
    benchmark::RegisterBenchmark("BM_KeyExpansion", BM_KeyExpansion);
    benchmark::RegisterBenchmark("BM_InvCipher", BM_InvCipher);
    for (uint32_t size : kCbcSizes) {
      benchmark::RegisterBenchmark("BM_AES_CBC_decrypt_buffer",
                                   BM_AES_CBC_decrypt_buffer)
          ->Arg(size);
    }
    for (uint32_t size : kCbcSizes) {
      benchmark::RegisterBenchmark("BM_AES_CBC_decrypt_buffer_software",
                                   BM_AES_CBC_decrypt_buffer_software)
          ->Arg(size);
    }
    for (uint32_t size : kCbcSizes) {
      benchmark::RegisterBenchmark("OpenSSL_CBC", BM_OpenSSL_CBC)->Arg(size);
    }
    for (uint32_t size : kBlobSizes) {
      benchmark::RegisterBenchmark("BM_decrypt_password_blob",
                                   BM_decrypt_password_blob)
          ->Arg(size);
    }
    benchmark::RegisterBenchmark("BM_signal_mask_pair", BM_signal_mask_pair);
#if defined(__i386__)
    benchmark::RegisterBenchmark("BM_x86_null_call/fast_entry",
                                 BM_x86_null_call, true);
    benchmark::RegisterBenchmark("BM_x86_null_call/int80", BM_x86_null_call,
                                 false);
#endif
    benchmark::RegisterBenchmark("BM_two_null_system_calls",
                                 BM_two_null_system_calls);
    benchmark::RegisterBenchmark("BM_probe_path/existing", BM_probe_path, true);
    benchmark::RegisterBenchmark("BM_probe_path/missing", BM_probe_path, false);
    benchmark::RegisterBenchmark("BM_fopen_fclose/existing", BM_fopen_fclose,
                                 true);
    benchmark::RegisterBenchmark("BM_fopen_fclose/missing", BM_fopen_fclose,
                                 false);
    benchmark::RegisterBenchmark("BM_open_close/existing", BM_open_close, true);
    benchmark::RegisterBenchmark("BM_open_close/missing", BM_open_close, false);
  }

  std::vector<char*> original_args = args;  // Initialize consumes its flags
  benchmark::Initialize(&n, args.data());
  // Any argument Initialize left in place ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::map<std::string, double> masked;
  // The masked child runs to completion first, so it never competes with this process's timings
  // for the CPU.
  if (child_results == nullptr) {
    std::printf("== OpenSSL with AES-NI masked off (a child process)\n");
    masked = run_masked_child(static_cast<int>(original_args.size()),
                              original_args.data());
    std::printf("== this process\n");
  }

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  if (child_results != nullptr) {
    // The child only writes its figures; the parent prints them in its summary.
    write_results(child_results, reporter.ns);
  } else {
    std::map<std::string, double> all = reporter.ns;
    // insert keeps existing keys. The child's names all start with OpenSSL_CBC_noAESNI, so none of
    // them collide.
    all.insert(masked.begin(), masked.end());
    print_summary(all, summary_out);
    // Removed after the summary, once every probe and open benchmark is done with the directory.
    remove_probe_paths();
  }
  benchmark::Shutdown();
  return 0;
}
