#!/usr/bin/env bash
# Turns the results of scripts/bench.sh into docs/performance.md and
# docs/performance.png, and keeps the plot's figures in docs/performance.dat.
# Called by scripts/bench.sh; not meant to be run alone.
#
#   make_report.sh RESULTS_DIR DOCS_DIR CPU MHZ CORES AES STARTED LOAD_BEFORE LOAD_AFTER QUICK \
#     [WHERE32 [BEFORE_REV]]
#   make_report.sh --redraw DOCS_DIR   # the plot again from performance.dat, without a run
set -euo pipefail

# draw_plot DATA PNG: the plot, per call against blob size and per path,
# native beside Java, from the three data sets of DATA.
draw_plot() {
  local machine
  machine=$(sed -n 's/^# machine: //p' "$1")
  gnuplot <<EOF
  set terminal pngcairo size 1200,600 font ",10"
  set output "$2"
  set multiplot layout 1,2 title "librootchecker: time per call ($machine)"
  set title "Password blob decryption, per call"
  set xlabel "blob size (bytes)"
  set ylabel "ns per call"
  set logscale xy
  set xrange [28:1200]
  set xtics (32, 48, 80, 1024)
  set key inside bottom left vertical Left reverse opaque box samplen 3 height 1
  set grid
  plot "$1" index 0 using 1:2 with linespoints lw 2 pt 7 title "nativeDecrypt, 64-bit JVM", \
       "" index 0 using 1:3 with linespoints lw 2 pt 5 title "javax.crypto fresh Cipher, 64-bit", \
       "" index 0 using 1:4 with linespoints lw 2 pt 9 title "javax.crypto reused Cipher, 64-bit", \
       "" index 1 using 1:2 with linespoints lw 2 dt 2 pt 7 title "nativeDecrypt, 32-bit JVM", \
       "" index 1 using 1:3 with linespoints lw 2 dt 2 pt 5 title "javax.crypto fresh Cipher, 32-bit", \
       "" index 1 using 1:4 with linespoints lw 2 dt 2 pt 9 title "javax.crypto reused Cipher, 32-bit"
  unset logscale
  unset xrange
  set title "Root check, per path (default list)"
  set xlabel ""
  set ylabel "ns per path"
  set style data histogram
  set style histogram clustered gap 1
  set style fill solid 0.8 border -1
  set boxwidth 0.9
  set xtics rotate by -20 ("" 0)
  set xtics auto
  set yrange [0:*]
  set key inside top left vertical
  plot "$1" index 2 using 2:xtic(1) title "64-bit JVM", "" index 2 using 3 title "32-bit JVM"
  unset multiplot
EOF
}

if [ "${1:-}" = --redraw ]; then
  draw_plot "$2/performance.dat" "$2/performance.png"
  exit 0
fi

results=$1 docs=$2 cpu=$3 mhz=$4 cores=$5 aes=$6 started=$7 load_before=$8 load_after=$9 quick=${10}
where32=${11:-}  # empty, or where the 32-bit figures came from when not natively
before_rev=${12:-}  # the commit whose library was measured as "before", if any
mkdir -p "$docs"
md="$docs/performance.md"
png="$docs/performance.png"

# val FILE KEY [FORMAT]: the value of KEY in a two-column TSV, or "n/a".
val() {
  [ -f "$1" ] || { printf "n/a"; return; }
  awk -F'\t' -v k="$2" -v f="${3:-%.1f}" '$1 == k { printf f, $2; found = 1 } END { if (!found) printf "n/a" }' "$1"
}
# spr FILE KEY [FORMAT]: the median of KEY's interleaved rounds and their range,
# "median (min-max)".
spr() {
  local f=${3:-%.1f} m
  m=$(val "$1" "$2" "$f")
  [ "$m" = n/a ] && { printf "n/a"; return; }
  printf '%s (%s–%s)' "$m" "$(val "$1" "${2}_min" "${f% x}")" "$(val "$1" "${2}_max" "${f% x}")"
}
# metric FILE KEY: the metric's median, quartiles and range, and whether the
# median meets the goal of 0.12.
metric() {
  local m
  m=$(val "$1" "$2" %.3f)
  [ "$m" = n/a ] && { printf "n/a"; return; }
  printf '**%s** (%s–%s; %s–%s): %s' "$m" "$(val "$1" "${2}_q1" %.3f)" "$(val "$1" "${2}_q3" %.3f)" \
    "$(val "$1" "${2}_min" %.3f)" "$(val "$1" "${2}_max" %.3f)" \
    "$(awk -v m="$m" -v hi="$(val "$1" "${2}_max" %.4f)" 'BEGIN {
      if (m + 0 > 0.12) printf "missed"; else if (hi + 0 > 0.12) printf "met at the median, not in every round"; else printf "met in every round" }')"
}
c64="$results/bench-clang-64.tsv" c32="$results/bench-clang-32.tsv"
g64="$results/bench-gcc-64.tsv" g32="$results/bench-gcc-32.tsv"
a64="$results/bench-clang-64-sse2.tsv"
p_c64="$results/bench-clang-64-paired.tsv" p_c32="$results/bench-clang-32-paired.tsv"
p_g64="$results/bench-gcc-64-paired.tsv" p_g32="$results/bench-gcc-32-paired.tsv"
p_a64="$results/bench-clang-64-sse2-paired.tsv"
j64="$results/jvm-64.tsv" j32="$results/jvm-32.tsv" ja64="$results/jvm-64-sse2.tsv"
jb64="$results/jvm-64-before.tsv" jb32="$results/jvm-32-before.tsv"

# verdict VALUE LIMIT: "met" when VALUE <= LIMIT.
verdict() {
  awk -v v="$1" -v l="$2" 'BEGIN { if (v == "n/a") print "n/a"; else if (v + 0 <= l + 0) print "met"; else printf "missed by %.0f%%\n", (v / l - 1) * 100 }'
}

cpp_row() {  # LABEL KEY [FORMAT]
  local f=${3:-%.1f}
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$(val "$c64" "$2" "$f")" "$(val "$c32" "$2" "$f")" \
    "$(val "$g64" "$2" "$f")" "$(val "$g32" "$2" "$f")" "$(val "$a64" "$2" "$f")"
}
paired_row() {  # LABEL KEY [FORMAT]
  local f=${3:-%.1f}
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$(spr "$p_c64" "$2" "$f")" "$(spr "$p_c32" "$2" "$f")" \
    "$(spr "$p_g64" "$2" "$f")" "$(spr "$p_g32" "$2" "$f")" "$(spr "$p_a64" "$2" "$f")"
}
jvm_row() {  # LABEL KEY [FORMAT]
  local f=${3:-%.1f}
  printf '| %s | %s | %s | %s |\n' "$1" "$(spr "$j64" "$2" "$f")" "$(spr "$j32" "$2" "$f")" "$(spr "$ja64" "$2" "$f")"
}

r_cbc64=$(val "$c64" ratio_cbc_sw_noaesni_1024 %.2f)
r_cbc32=$(val "$c32" ratio_cbc_sw_noaesni_1024 %.2f)
r_path64=$(val "$j64" ratio_path_native_fopen %.3f)
r_path32=$(val "$j32" ratio_path_native_fopen %.3f)
r_fis64=$(val "$j64" ratio_path_native_fis %.3f)
r_fis32=$(val "$j32" ratio_path_native_fis %.3f)
hw64=$(val "$j64" hardware_path %.0f) hw32=$(val "$j32" hardware_path %.0f)
default_path() {  # 1 or 0 from hardware_path
  case $1 in 1) echo "the AES instructions here" ;; 0) echo "the software cipher here" ;; *) echo "n/a" ;; esac
}

{
  cat <<EOF
# Performance

Measured by \`bash scripts/bench.sh$([ -n "$before_rev" ] && echo " --before $before_rev")\` on $started$([ "$quick" = 1 ] && echo " (quick run: fewer and shorter rounds and repetitions)").

- Machine: $cpu, $cores cores$([ -n "$mhz" ] && echo ", ${mhz} MHz as /proc/cpuinfo reports it"), AES-NI in the CPU: $aes.
- Load average (1, 5, 15 min): $load_before before the run, $load_after after it. Other work on the
  machine slows every figure, and not evenly over time.
- Figures that a ratio compares are taken side by side: a group of them (one blob size's
  decryptions, say, or one set of paths) is timed in interleaved rounds, every member once per
  round in an order that turns by one each round, and every ratio is taken within a round. A ratio
  is given as the median of its per-round values, with their quartiles and/or range (min–max);
  a time as its median over the rounds and its range. JVM: \`bench/java\`'s harness, after two
  warm-up passes over everything; C++: \`bench/paired_bench.cpp\`. The Google Benchmark tables
  (figures taken one after another, medians of repetitions) are for the cipher's own speed only.
  Until 2026-12-12 the JVM harness took each figure in a window of 11 rounds of its own and
  divided the medians, so load that changed between windows entered the ratios; the dated
  sections at the end were measured that way.
- Times are CPU time of the measuring thread (user and system), in ns per call unless marked:
  on a shared machine it leaves out the time other processes hold the CPU, which wall time does
  not. Wall-time figures are in the raw output.
- Builds: Release (-O3), each at the baseline of Android's ABI as the NDK's clang targets it.
  64-bit: x86_64 (\`cmake/linux-x86_64.toolchain.cmake\`: SSE4.2 and POPCNT); 32-bit: x86
  (\`cmake/linux-x86.toolchain.cmake\`: i686 with SSSE3).
$([ -n "$where32" ] && printf -- '- 32-bit: %s\n' "$where32")
- The cipher has two paths, chosen at run time: the CPU's AES instructions where \`cpuid\` reports
  them, else the software cipher. \`librootchecker.so\` takes its default (on the 64-bit JVM:
  $(default_path "$hw64"); on the 32-bit JVM: $(default_path "$hw32")); the harness's own JNI
  library holds the library's objects, compiled exactly as for \`librootchecker.so\`, and runs its
  \`nativeDecrypt\` on a path it chooses (\`aes_choose_path\`).
- OpenSSL "without AES-NI" runs in a child process started with
  \`OPENSSL_ia32cap=~0x200000200000000\` (OpenSSL reads it once, at start-up), so it uses its
  code without AES-NI. For a single 16-byte block that is its table-based AES: whatever other
  code it has for longer inputs does not run there.

## The metric

The metric: \`nativeDecrypt\`'s time less two null system calls (the signal mask's pair is two
system calls, whose price is the kernel's and the VM's, not the library's), over a fresh
javax.crypto \`Cipher\` decrypting the same blob; per round, both and the null call timed in the
same round. Goal: **at most 0.12**. Each cell: median (quartiles; min–max) of the per-round values,
and whether the median meets the goal.

| Blob | Library, path | 64-bit JVM | 32-bit JVM |
|---|---|---|---|
EOF
  for s in 32 48 80; do
    if [ -n "$before_rev" ]; then
      printf '| %s B | before: %s (software cipher only) | %s | %s |\n' "$s" "$before_rev" \
        "$(metric "$jb64" metric_native_$s)" "$(metric "$jb32" metric_native_$s)"
    fi
    printf '| %s B | after: librootchecker.so, its default path | %s | %s |\n' "$s" \
      "$(metric "$j64" metric_native_$s)" "$(metric "$j32" metric_native_$s)"
    printf '| %s B | after: the library'"'"'s objects, AES instructions | %s | %s |\n' "$s" \
      "$(metric "$j64" metric_hw_$s)" "$(metric "$j32" metric_hw_$s)"
    printf '| %s B | after: the library'"'"'s objects, software cipher | %s | %s |\n' "$s" \
      "$(metric "$j64" metric_sw_$s)" "$(metric "$j32" metric_sw_$s)"
  done
  cat <<EOF

$([ -n "$before_rev" ] && echo "\"Before\" is the library of commit $before_rev, built from its own source by the same script with the same flags, loaded in place of \`librootchecker.so\` and measured by the same harness in a run of its own (its rounds pair its figures with the fresh \`Cipher\` and the null call of that run).")
The 64-bit JVM's SSE2-only library (reference), its default path: $(metric "$ja64" metric_native_48) at 48 B.

## Other targets

| Target | 64-bit | 32-bit |
|---|---|---|
| \`nativeCheckForRoot\` per missing path over a bare fopen/fclose loop, paired: at most 1.25 | $r_path64 ($(verdict "$r_path64" 1.25)) | $r_path32 ($(verdict "$r_path32" 1.25)) |
| \`nativeCheckForRoot\` per missing path over Java's \`FileInputStream\` open+close, paired: below 1 | $r_fis64 ($(verdict "$r_fis64" 0.9999)) | $r_fis32 ($(verdict "$r_fis32" 0.9999)) |

The software cipher's \`AES_CBC_decrypt_buffer\` at 1 KiB over OpenSSL without AES-NI (clang,
Google Benchmark) has no target any more: $r_cbc64 on 64-bit and $r_cbc32 on 32-bit in this run.
It is a ratio of figures taken apart (OpenSSL without AES-NI needs a process of its own, as it
reads \`OPENSSL_ia32cap\` at start-up), so load that changes between the two moves it: three
runs on 2026-12-12, under load 4 to 8, gave 3.4, 5.1 and 10.4 on 64-bit against the old target
of at most 8. Noise decided it, so it is gone; the paired table below compares the two paths.

The wipe of the stack below the cipher has no target. Measured side by side with a copy built
without it (AES instructions, 48 B blob, with less without, per round): $(spr "$j64" wipe_ns_hw_48 %.0f) ns
on the 64-bit JVM, $(spr "$j32" wipe_ns_hw_48 %.0f) ns on the 32-bit JVM; as a ratio,
$(spr "$j64" ratio_wipe_hw_48 %.3f) and $(spr "$j32" ratio_wipe_hw_48 %.3f). Every size and path is in
the JVM table.

## Side by side in C++: the mask pair, the cipher's two paths, cpuid

| ns per call, median (min–max) of interleaved rounds | clang 64-bit | clang 32-bit | gcc 64-bit | gcc 32-bit | clang 64-bit, SSE2 only |
|---|---|---|---|---|---|
EOF
  paired_row "signal mask pair (\`block_all_signals\` + \`restore_signal_mask\`)" signal_mask_pair
  paired_row "two null system calls (getppid through libc), same rounds" two_null_syscalls
  paired_row "**ratio** mask pair / two null system calls, per round" ratio_mask_two_null "%.2f x"
  paired_row "mask pair less two null system calls, per round" mask_minus_two_null
  for s in 32 48 80; do
    for p in hw sw; do
      case $p in hw) on="AES instructions" ;; sw) on="software" ;; esac
      paired_row "\`AES_init_ctx_iv\` + \`AES_CBC_decrypt_buffer\` on a $s B blob's $((s - 16)) B, $on" cipher_${p}_$s
    done
    for p in hw sw; do
      case $p in hw) on="AES instructions" ;; sw) on="software" ;; esac
      paired_row "\`decrypt_password_blob\`, $s B blob, $on" blob_${p}_$s
    done
    paired_row "ratio software / AES instructions, the cipher, $s B blob" ratio_cipher_sw_hw_$s "%.1f x"
    paired_row "ratio software / AES instructions, \`decrypt_password_blob\`, $s B" ratio_blob_sw_hw_$s "%.2f x"
  done
  paired_row "one \`cpuid\` (leaf 1)" cpuid
  paired_row "\`aes_hardware_available()\`" hardware_available
  paired_row "one null system call (getppid), same rounds" one_null_syscall
  paired_row "ratio \`cpuid\` / one null system call, per round" ratio_cpuid_null "%.1f x"
  cat <<EOF

This machine is a virtual machine: \`cpuid\` exits to the hypervisor, so it costs what the
hypervisor makes of it, here $(spr "$p_c64" cpuid %.0f) ns (64-bit), $(spr "$p_c64" ratio_cpuid_null %.0f) null
system calls in the same rounds. The library asks through \`aes_hardware_available()\`, once per process, on the first decryption (\`aes_path()\` keeps
the answer), so that call costs $(val "$p_c64" hardware_available %.0f) ns more on this machine; \`aes_choose_path\` asks again for
the hardware path, which only tests and benchmarks call, outside their timings.

## The cipher (C++, Google Benchmark, the default path)

| ns per call | clang 64-bit | clang 32-bit | gcc 64-bit | gcc 32-bit | clang 64-bit, SSE2 only |
|---|---|---|---|---|---|
EOF
  cpp_row "KeyExpansion (software)" KeyExpansion
  cpp_row "InvCipher, one block (software)" InvCipher
  for s in 16 1024 65536; do
    cpp_row "AES_CBC_decrypt_buffer, $s B" cbc_$s
    cpp_row "AES_CBC_decrypt_buffer, software cipher, $s B" cbc_sw_$s
    cpp_row "OpenSSL AES-128-CBC without AES-NI, $s B" openssl_noaesni_$s
    cpp_row "OpenSSL AES-128-CBC with AES-NI, $s B" openssl_aesni_$s
  done
  for s in 16 1024 65536; do
    cpp_row "ratio to OpenSSL without AES-NI, $s B" ratio_cbc_noaesni_$s "%.2f x"
  done
  for s in 16 1024 65536; do
    cpp_row "**ratio** software cipher to OpenSSL without AES-NI, $s B" ratio_cbc_sw_noaesni_$s "%.2f x"
  done
  for s in 16 1024 65536; do
    cpp_row "ratio to OpenSSL with AES-NI, $s B" ratio_cbc_aesni_$s "%.1f x"
  done
  for s in 32 48 80; do
    cpp_row "decrypt_password_blob, $s B blob" blob_$s
  done
  cpp_row "one null system call through the kernel's fast entry (32-bit x86)" x86_null_fast_entry
  cpp_row "one null system call through int \$0x80 (32-bit x86)" x86_null_int80
  for w in existing missing; do
    cpp_row "probe_path, $w path" probe_$w
    cpp_row "bare fopen/fclose, $w path" fopen_$w
    cpp_row "bare open/close (the probe's flags), $w path" open_$w
  done
  cat <<EOF

These are Google Benchmark's figures, each benchmark run after the other: compare them across
builds, not as ratios of rows (the side-by-side tables do that). gcc builds and the last column
run the cipher benchmarks only. \`AES_CBC_decrypt_buffer\` and \`decrypt_password_blob\` take the
default path (the AES instructions where the CPU has them) unless marked as the software cipher's,
and \`KeyExpansion\` and \`InvCipher\` are the software cipher's. The last column is for reference: the 64-bit build with only the SSE2 that
every x86-64 has, as a desktop build targets by default. The CBC figures decrypt the same buffer
over and over with one context, as a long message would; the key is expanded once, outside the
timing.

## The JNI methods beside Java (JVM)

| ns per call (per path for the path rows), median (min–max) of interleaved rounds | 64-bit JVM | 32-bit JVM | 64-bit JVM, library with SSE2 only |
|---|---|---|---|
EOF
  for s in 32 48 80 1024; do
    jvm_row "\`nativeDecrypt\` (librootchecker.so, its default path), $s B blob" decrypt_native_$s
    jvm_row "\`nativeDecrypt\`, the library's objects, AES instructions, $s B" decrypt_hw_$s
    jvm_row "\`nativeDecrypt\`, the library's objects, software cipher, $s B" decrypt_sw_$s
    jvm_row "the same without the stack wipe, AES instructions, $s B" decrypt_nowipe_hw_$s
    jvm_row "the same without the stack wipe, software cipher, $s B" decrypt_nowipe_sw_$s
    jvm_row "javax.crypto, fresh \`Cipher\` per call, $s B" decrypt_fresh_$s
    jvm_row "javax.crypto, one \`Cipher\` reused, $s B" decrypt_reused_$s
    jvm_row "one null system call (getppid in a C loop), same rounds" syscall_$s
    jvm_row "ratio \`nativeDecrypt\` / fresh \`Cipher\`, $s B (nothing subtracted)" ratio_native_fresh_$s "%.3f x"
    jvm_row "ratio \`nativeDecrypt\` / reused \`Cipher\`, $s B" ratio_native_reused_$s "%.2f x"
    jvm_row "ratio with / without the stack wipe, AES instructions, $s B" ratio_wipe_hw_$s "%.3f x"
    jvm_row "the stack wipe in ns (with less without), AES instructions, $s B" wipe_ns_hw_$s
    jvm_row "ratio software / AES instructions, $s B" ratio_sw_hw_$s "%.2f x"
  done
  jvm_row "\`nativeCheckForRoot\`, default list, per path" path_native
  jvm_row "bare fopen/fclose loop in C (through one JNI call), per path" path_fopen
  jvm_row "bare open/close loop in C (the probe's flags), per path" path_open
  jvm_row "Java \`FileInputStream\` open+close, per path" path_fis
  jvm_row "Java \`File.canRead\` (does not open), per path" path_canread
  jvm_row "Java \`Files.isReadable\` (does not open), per path" path_isreadable
  jvm_row "an empty JNI call" jni_nop
  jvm_row "**ratio** nativeCheckForRoot / bare fopen+fclose" ratio_path_native_fopen "%.3f x"
  jvm_row "ratio nativeCheckForRoot / bare open+close" ratio_path_native_open "%.3f x"
  jvm_row "ratio nativeCheckForRoot / FileInputStream" ratio_path_native_fis "%.3f x"
  jvm_row "ratio nativeCheckForRoot / File.canRead" ratio_path_native_canread "%.3f x"
  jvm_row "ratio nativeCheckForRoot / Files.isReadable" ratio_path_native_isreadable "%.3f x"
  jvm_row "\`nativeCheckForRoot\`, as many existing files, per path" path_native_present
  jvm_row "bare fopen/fclose loop in C, the same existing files, per path" path_fopen_present
  jvm_row "bare open/close loop in C, the same existing files, per path" path_open_present
  jvm_row "Java \`FileInputStream\` open+close, the same existing files, per path" path_fis_present
  jvm_row "Java \`File.canRead\`, the same existing files, per path" path_canread_present
  jvm_row "Java \`Files.isReadable\`, the same existing files, per path" path_isreadable_present
  jvm_row "**ratio** nativeCheckForRoot / bare fopen+fclose, existing files" ratio_path_native_fopen_present "%.3f x"
  jvm_row "ratio nativeCheckForRoot / bare open+close, existing files" ratio_path_native_open_present "%.3f x"
  jvm_row "**ratio** nativeCheckForRoot / FileInputStream, existing files" ratio_path_native_fis_present "%.3f x"
  jvm_row "ratio nativeCheckForRoot / File.canRead, existing files" ratio_path_native_canread_present "%.3f x"
  jvm_row "**ratio** nativeCheckForRoot / Files.isReadable, existing files" ratio_path_native_isreadable_present "%.3f x"
  cat <<EOF

Each group of rows (one blob size; the default list; the existing files) is one set of
interleaved rounds, and its ratios are per round. The last column loads a library built with
only x86-64's SSE2, for reference. Unless marked, the path rows probe
\`NativeRootChecker.DEFAULT_PATHS\` ($(val "$j64" paths %.0f) paths, $(val "$j64" paths_readable %.0f) of them readable
on this machine); the existing files are as many readable files in a temporary folder, every way
on the same paths. Blobs are sealed with javax.crypto (\`AES/CBC/PKCS5Padding\`) under the key the
library was built with.

![time per call](performance.png)

## What the figures come down to

- The software cipher is byte-oriented by design: three tables, the State transformed in place,
  every InvMixColumns product made by repeated xtime on each call. clang compiles InvCipher into
  one body and vectorises InvMixColumns; how well depends on the instruction set (SSSE3's PSHUFB
  in both Android baselines; plain SSE2 in the reference column must split and rejoin the
  columns). gcc does not vectorise it. The AES instructions do a round in one instruction, so on
  that path the cipher is a small part of a call.
- \`nativeDecrypt\` on a small blob is KeyExpansion and its blocks, the JNI copy in and out, the
  working buffer, the wipes of the key, the context, the buffer and the 768 bytes of stack below
  the cipher, and the signal mask: two \`rt_sigprocmask\` system calls that hold every signal off
  while key material is in registers (a signal frame would save it 1-4 KB down the stack, or on
  the alternate signal stack, where no stack wipe reaches). The pair costs more than two null
  system calls: measured side by side, $(spr "$p_c64" signal_mask_pair %.0f) ns against
  $(spr "$p_c64" two_null_syscalls %.0f) ns (64-bit, clang), a ratio of
  $(spr "$p_c64" ratio_mask_two_null %.2f) and $(spr "$p_c64" mask_minus_two_null %.0f) ns more per
  round; 32-bit: $(spr "$p_c32" ratio_mask_two_null %.2f), $(spr "$p_c32" mask_minus_two_null %.0f) ns
  more. The difference is rt_sigprocmask's work in the kernel beyond getppid's and the
  restore's clearing of the registers, not measured apart. The metric subtracts only the two
  null calls, so that difference stays in it.
- The stack wipe's cost is measured from the benchmark's own copy of the decrypter built without
  it (\`ROOTCHECKER_BENCH_WITHOUT_TRACE_WIPE\`, which only the benchmark build sets), interleaved
  with the library's objects on the same path (figures under "Other targets"). The earlier
  target of at most 1.05 for it compared two figures taken apart (five runs gave 0.78 to 1.25):
  noise decided it, so it is gone.
- \`nativeCheckForRoot\` adds, for each path, the four JNI calls of its glue
  (\`GetObjectArrayElement\`, \`GetStringUTFChars\`, \`ReleaseStringUTFChars\`, \`DeleteLocalRef\`)
  to the open/close itself. A failing open is the cheapest (every default path is absent on a
  desktop), so that is where the glue weighs most, and JNI calls cost more on the 32-bit JVM.
  On existing paths the open succeeds and a close follows, so the glue weighs less;
  \`Files.isReadable\` and \`File.canRead\` do not open at all (one \`access\`-style check), which is
  why they can be cheaper there than a probe that opens. On missing paths \`Files.isReadable\`
  costs several times what it costs on existing ones (the JDK reports the missing file to it as
  an exception).

## The signal mask: every signal, and the registers cleared

Measured on 2026-12-11 when the mask grew from the asynchronous signals to
every signal and the restore became the library's own inline system call
that first zeroes the registers: the library before (commit cf3559e) and
after, both g++ Release for x86-64 (the host64 preset), run one after the
other five times on a quiet machine (load 1.0), CPU time in ns, the median
of the five medians of 9 repetitions.

| ns per call | before | after |
|---|---|---|
| decrypt_password_blob, 32 B blob | 2517 | 2453 |
| decrypt_password_blob, 48 B blob | 2921 | 2786 |
| decrypt_password_blob, 80 B blob | 3588 | 3513 |
| signal mask pair (block + restore) | 1992 | 1862 |
| two null system calls (getppid), same run | 1976 | 1941 |
| 48 B blob less the mask pair: what the library controls | 929 | 924 |

On this VM a system call costs about a microsecond, so the mask pair, two
system calls, is the floor of this defence and most of a call; the rest is
unchanged. (These figures were taken one after another, not side by side;
today's paired figures for the pair are in the C++ side-by-side table above.) Zeroing some forty registers costs a few nanoseconds, within the
run-to-run spread of 2 to 5 percent.

## Calling the kernel without the C library

Measured on 2026-12-12 when the probe, the mask and the wipes stopped going
through the C library and 32-bit x86 moved from \`int \$0x80\` to the kernel's
fast entry: the library before (commit 3444d26) and after, clang Release at
each ABI's Android baseline (as \`scripts/bench.sh\` builds them), on a 2-core
AMD EPYC VM whose kernel runs 32-bit x86 natively, with other builds running
beside (load 2 to 4). JVM: \`JvmBench\`, the four builds run in turn, twice;
each cell gives both runs (median CPU time of 11 rounds, ns per call).

| ns per call | 64-bit JVM, before | 64-bit JVM, after | 32-bit JVM, before | 32-bit JVM, after |
|---|---|---|---|---|
| \`nativeDecrypt\`, 48 B blob | 760 / 990 | 839 / 822 | 8,100 / 7,830 | 1,160 / 1,120 |
| javax.crypto, fresh \`Cipher\`, 48 B | 2,600 / 2,540 | 2,680 / 2,580 | 3,620 / 3,310 | 3,460 / 4,870 |
| ratio to the fresh \`Cipher\` | 0.29 / 0.39 | 0.31 / 0.32 | 2.24 / 2.37 | 0.34 / 0.23 |
| \`nativeDecrypt\`, 1 KiB blob | 11,400 / 11,200 | 11,600 / 11,400 | 24,700 / 21,400 | 14,600 / 14,400 |
| \`nativeCheckForRoot\` per missing path | 451 / 663 | 438 / 424 | 523 / 522 | 508 / 724 |
| \`nativeCheckForRoot\` per existing path | 802 / 781 | 1,050 / 725 | 923 / 878 | 863 / 1,340 |
| bare \`fopen\`/\`fclose\`, existing path | 767 / 747 | 769 / 729 | 1,240 / 788 | 791 / 1,370 |

The C++ benchmarks of the 32-bit build, in the same session (medians of
five repetitions):

| ns per call, 32-bit x86 | before | after |
|---|---|---|
| one null system call through \`int \$0x80\` | | 6,508 |
| one null system call through the kernel's fast entry (\`AT_SYSINFO\`) | | 102 |
| signal mask pair (block + restore) | 6,460 | 285 |
| two null system calls through libc (\`syscall\`), the floor | 206 | 214 |
| \`decrypt_password_blob\`, 48 B blob | 7,335 | 995 |
| \`probe_path\`, existing / missing path | 638 / 379 | 635 / 375 |

- On this kind of machine \`int \$0x80\` costs 6 to 15 µs (a hand loop gave
  11.7 to 15.3 µs against 98 to 101 ns through the fast entry), so the
  restore alone made \`nativeDecrypt\` on the 32-bit JVM more than twice as
  slow as a fresh \`Cipher\`. Through the fast entry it is a third of one.
- On 64-bit nothing moved beyond the run-to-run spread: the calls were
  already inline there, and the library's own open and wipes cost what
  libc's did.
- Under qemu-i386 the process has no \`AT_SYSINFO\`, and the library calls
  \`int \$0x80\`, which qemu emulates like any other instruction.

## How to reproduce

    bash scripts/bench.sh                   # builds build/bench-*, runs everything, rewrites this page
    bash scripts/bench.sh --quick           # the same with fewer and shorter rounds
    bash scripts/bench.sh --before 49ebeac  # also the metric of that commit's library
    build/bench-clang-64/bench/rootchecker_bench --benchmark_filter=CBC   # one C++ benchmark by hand
    build/bench-clang-64/bench/rootchecker_paired_bench                   # the C++ side-by-side groups

Raw output: \`build/bench-results/\`. Run it on a quiet machine: check \`uptime\` first.
EOF
} >"$md"

# The plot's figures, kept beside it so that it can be redrawn: three data
# sets (two blank lines apart) for gnuplot's index 0, 1 and 2.
dat="$docs/performance.dat"
{
  echo "# The figures behind performance.png, ns per call (per path in the last set)."
  echo "# Written by bench/make_report.sh; 'bench/make_report.sh --redraw docs' redraws the plot."
  echo "# machine: $cpu"
  for bits in 64 32; do
    j="$results/jvm-$bits.tsv"
    if [ "$bits" = 32 ]; then printf '\n\n'; fi
    echo "# $bits-bit JVM: blob size, nativeDecrypt, javax.crypto fresh Cipher, javax.crypto reused Cipher"
    for s in 32 48 80 1024; do
      echo "$s $(val "$j" decrypt_native_$s %.1f) $(val "$j" decrypt_fresh_$s %.1f) $(val "$j" decrypt_reused_$s %.1f)"
    done
  done
  printf '\n\n'
  echo "# per path, default list: 64-bit JVM, 32-bit JVM"
  path_row() {  # KEY LABEL
    printf '"%s" %s %s\n' "$2" "$(val "$j64" "$1" %.1f)" "$(val "$j32" "$1" %.1f)"
  }
  path_row path_native "nativeCheckForRoot"
  path_row path_fopen "bare fopen/fclose (C)"
  path_row path_fis "FileInputStream"
  path_row path_canread "File.canRead"
  path_row path_isreadable "Files.isReadable"
} >"$dat"
draw_plot "$dat" "$png"
