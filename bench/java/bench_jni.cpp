// The JVM harness's yardsticks, reached through JNI like the library. Built
// twice from this file:
//
// - librootchecker_benchjni.so holds the library's own objects, compiled as
//   for librootchecker.so, so its nativeDecrypt is the library's, but on the
//   cipher path the harness chooses. With it come bare fopen/fclose and
//   open/close loops over paths converted once, a call that does nothing and
//   a loop of null system calls.
// - librootchecker_benchjni_nowipe.so (ROOTCHECKER_BENCH_WITHOUT_TRACE_WIPE)
//   holds a copy of the decrypter without the wipe of the stack below the
//   cipher, on a chosen path too: what that wipe costs.
//
// Each exports its BenchNative methods only; its copy of the library stays
// local, so the JVM binds NativePasswordDecrypter.nativeDecrypt to
// librootchecker.so, and each copy keeps its own path.
#include <fcntl.h>
#include <jni.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cipher/aes_internal.h"
#include "native/password_decrypter.h"

namespace {

// 1: the software path, 2: the hardware path, as AesPath. False when this
// machine has no hardware path or `path` is neither.
bool choose_path(jint path) {
  if (path != static_cast<jint>(AesPath::software) &&
      path != static_cast<jint>(AesPath::hardware)) {
    return false;
  }
  return aes_choose_path(static_cast<AesPath>(path));
}

#ifndef ROOTCHECKER_BENCH_WITHOUT_TRACE_WIPE
std::vector<std::string> copy_paths(JNIEnv* env, jobjectArray paths) {
  std::vector<std::string> copies;
  const jsize n = env->GetArrayLength(paths);
  for (jsize i = 0; i < n; ++i) {
    auto path = static_cast<jstring>(env->GetObjectArrayElement(paths, i));
    const char* chars = env->GetStringUTFChars(path, nullptr);
    copies.emplace_back(chars);
    env->ReleaseStringUTFChars(path, chars);
    env->DeleteLocalRef(path);
  }
  return copies;
}
#endif

}  // namespace

extern "C" {

#ifdef ROOTCHECKER_BENCH_WITHOUT_TRACE_WIPE

JNIEXPORT jboolean JNICALL
Java_com_torvanelk_pemblisk_bench_BenchNative_choosePathWithoutTraceWipe(
    JNIEnv* /*env*/, jclass /*clazz*/, jint path) {
  return choose_path(path) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL
Java_com_torvanelk_pemblisk_bench_BenchNative_decryptWithoutTraceWipe(
    JNIEnv* env, jclass clazz, jbyteArray blob) {
  return Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
      env, clazz, blob);
}

#else

JNIEXPORT jboolean JNICALL
Java_com_torvanelk_pemblisk_bench_BenchNative_choosePath(JNIEnv* /*env*/,
                                                         jclass /*clazz*/,
                                                         jint path) {
  return choose_path(path) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL
Java_com_torvanelk_pemblisk_bench_BenchNative_decrypt(JNIEnv* env, jclass clazz,
                                                      jbyteArray blob) {
  return Java_com_torvanelk_pemblisk_utils_NativePasswordDecrypter_nativeDecrypt(
      env, clazz, blob);
}

// Opens and closes each path `rounds` times; returns how many opens succeeded.
JNIEXPORT jint JNICALL Java_com_torvanelk_pemblisk_bench_BenchNative_fopenLoop(
    JNIEnv* env, jclass /*clazz*/, jobjectArray paths, jint rounds) {
  const std::vector<std::string> copies = copy_paths(env, paths);
  jint opened = 0;
  for (jint r = 0; r < rounds; ++r) {
    for (const std::string& path : copies) {
      FILE* stream = std::fopen(path.c_str(), "r");
      if (stream != nullptr) {
        std::fclose(stream);
        ++opened;
      }
    }
  }
  return opened;
}

// The same with open/close and the flags probe_path uses.
JNIEXPORT jint JNICALL Java_com_torvanelk_pemblisk_bench_BenchNative_openLoop(
    JNIEnv* env, jclass /*clazz*/, jobjectArray paths, jint rounds) {
  const std::vector<std::string> copies = copy_paths(env, paths);
  jint opened = 0;
  for (jint r = 0; r < rounds; ++r) {
    for (const std::string& path : copies) {
      const int fd =
          ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        ::close(fd);
        ++opened;
      }
    }
  }
  return opened;
}

// `count` getppid calls in one JNI call: the price of a system call that does
// nothing, as the JVM's process pays it.
JNIEXPORT jlong JNICALL
Java_com_torvanelk_pemblisk_bench_BenchNative_nullSystemCalls(JNIEnv* /*env*/,
                                                              jclass /*clazz*/,
                                                              jint count) {
  jlong sum = 0;
  for (jint i = 0; i < count; ++i) sum += syscall(SYS_getppid);
  return sum;
}

JNIEXPORT void JNICALL Java_com_torvanelk_pemblisk_bench_BenchNative_nop(
    JNIEnv* /*env*/, jclass /*clazz*/) {}

#endif

}  // extern "C"
