package com.torvanelk.pemblisk.bench;

/**
 * Yardsticks for the JVM benchmarks, in librootchecker_benchjni.so and
 * librootchecker_benchjni_nowipe.so. Paths: 1 the software cipher, 2 the CPU's AES instructions.
 */
final class BenchNative {
  static final int SOFTWARE = 1;
  static final int HARDWARE = 2;

  static {
    System.loadLibrary("rootchecker_benchjni");
    System.loadLibrary("rootchecker_benchjni_nowipe");
  }

  private BenchNative() {}

  /** Sets the path of this library's copy of nativeDecrypt; false where it is not available. */
  static native boolean choosePath(int path);

  /** The library's nativeDecrypt, its objects as in librootchecker.so, on the path chosen. */
  static native byte[] decrypt(byte[] blob);

  /** Sets the path of the copy without the trace wipe; false where it is not available. */
  static native boolean choosePathWithoutTraceWipe(int path);

  /**
   * nativeDecrypt compiled from the library's own source without the wipe of the stack below the
   * cipher (the vector registers are still cleared), on its own chosen path.
   */
  static native byte[] decryptWithoutTraceWipe(byte[] blob);

  /** Opens and closes each path {@code rounds} times in C; returns the opens that succeeded. */
  static native int fopenLoop(String[] paths, int rounds);

  /** The same with open/close and the flags the library's probe uses. */
  static native int openLoop(String[] paths, int rounds);

  /** {@code count} getppid system calls in C, in one JNI call. */
  static native long nullSystemCalls(int count);

  /** Does nothing: the cost of a JNI call. */
  static native void nop();
}
