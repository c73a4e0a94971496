package com.torvanelk.pemblisk.bench;

import com.torvanelk.pemblisk.utils.NativePasswordDecrypter;
import com.torvanelk.pemblisk.utils.NativeRootChecker;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.GeneralSecurityException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.IntToDoubleFunction;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * Per-call costs of the two native methods beside what Java does alone, on whichever JVM runs it.
 *
 * <p>The figures that a ratio compares are taken side by side: a group of them is run in
 * interleaved rounds (each round times every member once, in an order that turns by one each
 * round), and each ratio is computed within a round, so that load which comes and goes lands on
 * both sides of it. Reported: the median of the per-round values with their quartiles and range.
 * Times are the calling thread's CPU time (user and system), which leaves out the time that other
 * processes hold the CPU; wall-time medians are kept beside them.
 *
 * <pre>
 *   java -Djava.library.path=BUILD:BUILD/bench -cp JARS \
 *       com.torvanelk.pemblisk.bench.JvmBench BUILD/app_key.hex
 * </pre>
 *
 * Prints tables and {@code RESULT key value} lines: per figure and ratio its median, and the
 * {@code _q1}, {@code _q3}, {@code _min} and {@code _max} of its rounds. Properties: {@code
 * bench.rounds} (default 21), {@code bench.roundMillis} (per member and round, default 20),
 * {@code bench.warmupMillis} (per group, default 500), {@code bench.firstPassMillis} (per group
 * in the first, unrecorded pass, default 1500), {@code bench.decryptOnly} (skip the root check).
 */
public final class JvmBench {

  /** Runs {@code calls} calls and returns something that depends on them. */
  @FunctionalInterface
  private interface Batch {
    long run(int calls) throws Exception;
  }

  /** One member of an interleaved group. */
  private static final class Member {
    final String key;
    final String what;
    final Runnable before;  // run before each of its batches (a path choice), untimed
    final Batch batch;
    final int unitsPerCall;
    int calls;
    double[] cpu;
    double[] wall;

    Member(String key, String what, Runnable before, Batch batch, int unitsPerCall) {
      this.key = key;
      this.what = what;
      this.before = before;
      this.batch = batch;
      this.unitsPerCall = unitsPerCall;
    }
  }

  private static final int ROUNDS = Integer.getInteger("bench.rounds", 21);
  private static final long ROUND_NANOS = Long.getLong("bench.roundMillis", 20) * 1_000_000L;
  private static final long WARMUP_NANOS = Long.getLong("bench.warmupMillis", 500) * 1_000_000L;
  /**
   * The first pass's warm-up per group: javax.crypto's fresh Cipher takes a few seconds of calls
   * in all before the JIT has compiled it, and a shorter one leaves the first groups timing the
   * interpreter.
   */
  private static final long FIRST_PASS_NANOS =
      Math.max(WARMUP_NANOS, Long.getLong("bench.firstPassMillis", 1500) * 1_000_000L);
  private static final boolean DECRYPT_ONLY = Boolean.getBoolean("bench.decryptOnly");
  private static final String TRANSFORMATION = "AES/CBC/PKCS5Padding";
  private static final int[] SIZES = {32, 48, 80, 1024};

  private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

  private static volatile long sink;
  private static final Map<String, Double> results = new LinkedHashMap<>();
  /** Per-round CPU times (ns per unit) of the last recorded groups, by key. */
  private static final Map<String, double[]> rounds = new LinkedHashMap<>();

  /** False during the first passes, which only warm everything up. */
  private static boolean recording;

  private static boolean firstPass;

  private JvmBench() {}

  private static final Runnable NOTHING = () -> {};

  /** Calls per batch for about ROUND_NANOS of it. */
  private static int calibrate(Member m) throws Exception {
    int calls = 1;
    while (true) {
      m.before.run();
      final long t0 = System.nanoTime();
      sink += m.batch.run(calls);
      final long elapsed = System.nanoTime() - t0;
      if (elapsed >= ROUND_NANOS / 4 || calls >= (1 << 24)) {
        return (int) Math.max(1, Math.min(1 << 24, calls * ROUND_NANOS / Math.max(1, elapsed)));
      }
      calls *= 2;
    }
  }

  /**
   * Times the members in interleaved rounds: round r runs them all, starting with member r mod n.
   * Records each member's per-round figures and prints its median and range.
   */
  private static void interleave(String title, List<Member> members) throws Exception {
    for (Member m : members) m.calls = calibrate(m);
    final long warmup = firstPass ? FIRST_PASS_NANOS : WARMUP_NANOS;
    final long warmupStart = System.nanoTime();
    do {
      for (Member m : members) {
        m.before.run();
        sink += m.batch.run(m.calls);
      }
    } while (System.nanoTime() - warmupStart < warmup);

    final int n = members.size();
    final int count = recording ? ROUNDS : 1;
    for (Member m : members) {
      m.cpu = new double[count];
      m.wall = new double[count];
    }
    for (int r = 0; r < count; ++r) {
      for (int i = 0; i < n; ++i) {
        final Member m = members.get((i + r) % n);
        final double units = (double) m.calls * m.unitsPerCall;
        m.before.run();
        final long c0 = THREADS.getCurrentThreadCpuTime();
        final long t0 = System.nanoTime();
        sink += m.batch.run(m.calls);
        m.wall[r] = (System.nanoTime() - t0) / units;
        m.cpu[r] = (THREADS.getCurrentThreadCpuTime() - c0) / units;
      }
    }
    if (!recording) return;
    System.out.printf("%s (%d interleaved rounds, median and min-max of CPU time)%n", title, count);
    for (Member m : members) {
      rounds.put(m.key, m.cpu);
      final double[] sorted = spread(m.key, m.cpu);
      results.put(m.key + "_wall", quantile(m.wall.clone(), 0.5));
      System.out.printf("  %-64s %10.1f ns  (%.1f-%.1f)%n", m.what, sorted[2], sorted[0], sorted[4]);
    }
  }

  private static double quantile(double[] values, double q) {
    Arrays.sort(values);
    final double at = q * (values.length - 1);
    final int lo = (int) Math.floor(at);
    final int hi = Math.min(values.length - 1, lo + 1);
    return values[lo] + (values[hi] - values[lo]) * (at - lo);
  }

  /** Records min, q1, median, q3 and max of {@code values} under {@code key}; returns them. */
  private static double[] spread(String key, double[] values) {
    final double[] v = values.clone();
    final double[] s = {
      quantile(v, 0), quantile(v, 0.25), quantile(v, 0.5), quantile(v, 0.75), quantile(v, 1)
    };
    results.put(key, s[2]);
    results.put(key + "_min", s[0]);
    results.put(key + "_q1", s[1]);
    results.put(key + "_q3", s[3]);
    results.put(key + "_max", s[4]);
    return s;
  }

  /** A value per round from the recorded rounds, then its spread; skipped if a key is absent. */
  private static void paired(String key, String what, IntToDoubleFunction perRound, String... needs) {
    for (String need : needs) {
      if (!rounds.containsKey(need)) return;
    }
    final int count = rounds.get(needs[0]).length;
    final double[] values = new double[count];
    for (int r = 0; r < count; ++r) values[r] = perRound.applyAsDouble(r);
    final double[] s = spread(key, values);
    System.out.printf("  %-64s %8.3f  (quartiles %.3f-%.3f, min-max %.3f-%.3f)%n", what, s[2], s[1],
        s[3], s[0], s[4]);
  }

  /** Per-round ratio of two figures. */
  private static void ratio(String key, String what, String numerator, String denominator) {
    paired(key, what, r -> at(numerator, r) / at(denominator, r), numerator, denominator);
  }

  private static double at(String key, int round) {
    return rounds.get(key)[round];
  }

  private static byte[] readKey(String hexFile) throws IOException {
    final String hex = new String(Files.readAllBytes(Paths.get(hexFile)), StandardCharsets.US_ASCII).trim();
    if (hex.length() != 32) throw new IOException(hexFile + ": expected 32 hex digits");
    final byte[] key = new byte[16];
    for (int i = 0; i < 16; ++i) key[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    return key;
  }

  /** A blob of exactly {@code size} bytes, sealed by javax.crypto under {@code key}. */
  private static byte[] seal(byte[] key, byte[] password, int size) throws GeneralSecurityException {
    final byte[] iv = new byte[16];
    for (int i = 0; i < 16; ++i) iv[i] = (byte) (i * 37 + 11);
    final Cipher cipher = Cipher.getInstance(TRANSFORMATION);
    cipher.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(key, "AES"), new IvParameterSpec(iv));
    final byte[] ciphertext = cipher.doFinal(password);
    final byte[] blob = Arrays.copyOf(iv, 16 + ciphertext.length);
    System.arraycopy(ciphertext, 0, blob, 16, ciphertext.length);
    if (blob.length != size) throw new IllegalStateException("blob of " + blob.length + " bytes");
    return blob;
  }

  private static byte[] password(int length) {
    final byte[] password = new byte[length];
    for (int i = 0; i < length; ++i) password[i] = (byte) ('a' + i % 26);
    return password;
  }

  /** What a decryption is checked against before it is timed. */
  @FunctionalInterface
  private interface Decrypt {
    byte[] run(byte[] blob);
  }

  private static Member decryptMember(String key, String what, Runnable before, Decrypt decrypt,
      byte[] blob, byte[] password) {
    before.run();
    if (!Arrays.equals(decrypt.run(blob), password)) {
      throw new IllegalStateException(what + " does not give the sealed password back:"
          + " is the library built with the key in the key file?");
    }
    return new Member(key, what, before, calls -> {
      long s = 0;
      for (int i = 0; i < calls; ++i) s += decrypt.run(blob).length;
      return s;
    }, 1);
  }

  private static Runnable path(boolean withoutWipe, int path) {
    return () -> {
      final boolean chosen = withoutWipe
          ? BenchNative.choosePathWithoutTraceWipe(path)
          : BenchNative.choosePath(path);
      if (!chosen) throw new IllegalStateException("path " + path + " not available");
    };
  }

  private static boolean hardware;

  private static void decryptBenchmarks(byte[] key, int size) throws Exception {
    final byte[] password = password(size - 16 - (size == 32 ? 6 : 12));
    final byte[] blob = seal(key, password, size);
    final int n = blob.length - 16;
    final String b = ", " + size + " B blob";

    final List<Member> group = new ArrayList<>();
    group.add(decryptMember("decrypt_native_" + size, "nativeDecrypt (librootchecker.so)" + b,
        NOTHING, NativePasswordDecrypter::nativeDecrypt, blob, password));
    final String[] paths = hardware ? new String[] {"hw", "sw"} : new String[] {"sw"};
    for (String p : paths) {
      final int code = p.equals("hw") ? BenchNative.HARDWARE : BenchNative.SOFTWARE;
      final String on = p.equals("hw") ? " on the AES instructions" : " on the software cipher";
      group.add(decryptMember("decrypt_" + p + "_" + size, "nativeDecrypt, library's objects," + on + b,
          path(false, code), BenchNative::decrypt, blob, password));
      group.add(decryptMember("decrypt_nowipe_" + p + "_" + size,
          "the same without the stack wipe," + on + b, path(true, code),
          BenchNative::decryptWithoutTraceWipe, blob, password));
    }
    group.add(new Member("decrypt_fresh_" + size, "javax.crypto, fresh Cipher per call" + b, NOTHING,
        calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) {
            final Cipher cipher = Cipher.getInstance(TRANSFORMATION);
            cipher.init(Cipher.DECRYPT_MODE, new SecretKeySpec(key, "AES"),
                new IvParameterSpec(blob, 0, 16));
            s += cipher.doFinal(blob, 16, n).length;
          }
          return s;
        }, 1));
    final Cipher reused = Cipher.getInstance(TRANSFORMATION);
    final SecretKeySpec keySpec = new SecretKeySpec(key, "AES");
    group.add(new Member("decrypt_reused_" + size, "javax.crypto, one Cipher reused" + b, NOTHING,
        calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) {
            reused.init(Cipher.DECRYPT_MODE, keySpec, new IvParameterSpec(blob, 0, 16));
            s += reused.doFinal(blob, 16, n).length;
          }
          return s;
        }, 1));
    group.add(new Member("syscall_" + size, "one null system call (getppid, in a C loop)", NOTHING,
        calls -> BenchNative.nullSystemCalls(calls), 1));
    interleave("Decryption, " + size + " B blob", group);
    if (!recording) return;

    final String s = "_" + size;
    final String sys = "syscall" + s;
    final String fresh = "decrypt_fresh" + s;
    System.out.println("  per round:");
    for (String who : new String[] {"native", "hw", "sw"}) {
      final String k = "decrypt_" + who + s;
      final String label = who.equals("native") ? "nativeDecrypt" : "nativeDecrypt, " + who + " path";
      paired("metric_" + who + s, "the metric: (" + label + " - 2 null calls) / fresh Cipher",
          r -> (at(k, r) - 2 * at(sys, r)) / at(fresh, r), k, sys, fresh);
      ratio("ratio_" + who + "_fresh" + s, label + " / fresh Cipher", k, fresh);
      ratio("ratio_" + who + "_reused" + s, label + " / reused Cipher", k, "decrypt_reused" + s);
    }
    for (String p : paths) {
      final String with = "decrypt_" + p + s;
      final String without = "decrypt_nowipe_" + p + s;
      ratio("ratio_wipe_" + p + s, "with / without the stack wipe, " + p + " path", with, without);
      paired("wipe_ns_" + p + s, "the stack wipe, ns (with - without), " + p + " path",
          r -> at(with, r) - at(without, r), with, without);
    }
    ratio("ratio_sw_hw" + s, "software path / hardware path", "decrypt_sw" + s, "decrypt_hw" + s);
  }

  private static String[] presentPaths;

  /** {@code n} readable files in a temporary folder, made once and removed at exit. */
  private static String[] presentPaths(int n) throws IOException {
    if (presentPaths == null) {
      final Path dir = Files.createTempDirectory("rootchecker-jvm-bench");
      dir.toFile().deleteOnExit();
      presentPaths = new String[n];
      for (int i = 0; i < n; ++i) {
        final Path file = Files.write(dir.resolve("su" + i), new byte[] {'#', '!'});
        file.toFile().deleteOnExit();
        presentPaths[i] = file.toString();
      }
    }
    return presentPaths;
  }

  /** The root check and the ways Java has to look at the same paths, in one group. */
  private static void pathGroup(String title, String suffix, String[] paths) throws Exception {
    final int n = paths.length;
    final String w = suffix.isEmpty() ? "" : ", existing files";
    final List<Member> group = new ArrayList<>();
    group.add(new Member("path_native" + suffix, "nativeCheckForRoot" + w + ", per path", NOTHING,
        calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) s += NativeRootChecker.nativeCheckForRoot(paths);
          return s;
        }, n));
    group.add(new Member("path_fopen" + suffix, "bare fopen/fclose loop in C" + w + ", per path",
        NOTHING, calls -> BenchNative.fopenLoop(paths, calls), n));
    group.add(new Member("path_open" + suffix, "bare open/close loop in C" + w + ", per path",
        NOTHING, calls -> BenchNative.openLoop(paths, calls), n));
    group.add(new Member("path_fis" + suffix, "Java FileInputStream open+close" + w + ", per path",
        NOTHING, calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) {
            for (String path : paths) {
              try {
                new FileInputStream(path).close();
                ++s;
              } catch (IOException e) {
                // absent or unreadable: not counted
              }
            }
          }
          return s;
        }, n));
    group.add(new Member("path_canread" + suffix, "Java File.canRead (no open)" + w + ", per path",
        NOTHING, calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) {
            for (String path : paths) {
              if (new File(path).canRead()) ++s;
            }
          }
          return s;
        }, n));
    group.add(new Member("path_isreadable" + suffix,
        "Java Files.isReadable (no open)" + w + ", per path", NOTHING, calls -> {
          long s = 0;
          for (int i = 0; i < calls; ++i) {
            for (String path : paths) {
              if (Files.isReadable(Paths.get(path))) ++s;
            }
          }
          return s;
        }, n));
    if (suffix.isEmpty()) {
      group.add(new Member("jni_nop", "an empty JNI call", NOTHING, calls -> {
        for (int i = 0; i < calls; ++i) BenchNative.nop();
        return calls;
      }, 1));
    }
    interleave(title, group);
    if (!recording) return;
    System.out.println("  per round:");
    final String nat = "path_native" + suffix;
    for (String other : new String[] {"fopen", "open", "fis", "canread", "isreadable"}) {
      ratio("ratio_path_native_" + other + suffix, "nativeCheckForRoot / " + other + w, nat,
          "path_" + other + suffix);
    }
  }

  private static void pathBenchmarks() throws Exception {
    final String[] paths = NativeRootChecker.DEFAULT_PATHS.toArray(new String[0]);
    final int n = paths.length;
    final int found = NativeRootChecker.nativeCheckForRoot(paths);
    final String[] present = presentPaths(n);
    if (NativeRootChecker.nativeCheckForRoot(present) != n) {
      throw new IllegalStateException("the root check does not find the files just made");
    }
    if (recording) {
      System.out.printf("(default path list: %d paths, %d of them readable here)%n", n, found);
      results.put("paths", (double) n);
      results.put("paths_readable", (double) found);
    }
    pathGroup("Root check, default list", "", paths);
    pathGroup("Root check, as many existing files", "_present", present);
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 1) {
      System.err.println("usage: JvmBench KEY_HEX_FILE");
      System.exit(2);
    }
    final byte[] key = readKey(args[0]);
    if (!THREADS.isCurrentThreadCpuTimeSupported()) throw new IllegalStateException("no thread CPU time");
    THREADS.setThreadCpuTimeEnabled(true);
    hardware = BenchNative.choosePath(BenchNative.HARDWARE);
    System.out.printf("JVM: %s %s (%s), os.arch %s; %d interleaved rounds of ~%d ms per figure;"
            + " hardware AES path: %s%n",
        System.getProperty("java.vm.name"), System.getProperty("java.vm.version"),
        System.getProperty("sun.arch.data.model", "?") + "-bit", System.getProperty("os.arch"),
        ROUNDS, ROUND_NANOS / 1_000_000, hardware ? "available" : "not available");
    results.put("hardware_path", hardware ? 1.0 : 0.0);

    // Two passes over everything let the JIT settle (javax.crypto's code
    // paths included) before any figure is taken: after one, on a busy
    // machine, the first group's fresh Cipher could still be slower than the
    // same code in the later groups.
    for (int pass = 0; pass < 3; ++pass) {
      recording = pass == 2;
      firstPass = pass == 0;
      for (int size : SIZES) decryptBenchmarks(key, size);
      if (!DECRYPT_ONLY) pathBenchmarks();
    }

    for (Map.Entry<String, Double> e : results.entrySet()) {
      System.out.printf("RESULT %s %.4f%n", e.getKey(), e.getValue());
    }
    if (sink == 42) System.out.println();  // keeps the results alive
  }
}
