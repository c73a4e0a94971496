// The library reads the auxiliary vector itself (the AES bits of AT_HWCAP or
// AT_HWCAP2; AT_SYSINFO on 32-bit x86), so that getauxval is not an import.
// The C library's getauxval, which the kernel's vector reaches by another
// route, is the reference.
#include <sys/auxv.h>

#include <gtest/gtest.h>

#include "cipher/aes_internal.h"
#include "platform/platform.h"

namespace {

#if ROOTCHECKER_KERNEL_CALLS
TEST(AuxvTest, EachEntryIsGetauxvals) {
  // Entries from the start of the vector to its end, those that name this
  // process's memory among them, and types the vector does not have. glibc
  // answers AT_HWCAP on x86 with bits of its own.
  const unsigned long types[] = {
    AT_PHDR,
    AT_PAGESZ,
    AT_BASE,
    AT_ENTRY,
    AT_UID,
    AT_EGID,
#if defined(__aarch64__) || defined(__arm__)
    AT_HWCAP,
#endif
    AT_CLKTCK,
    AT_SECURE,
    AT_RANDOM,
    AT_HWCAP2,
    AT_EXECFN,
    AT_SYSINFO_EHDR,
    32 /* AT_SYSINFO, 32-bit x86 only */,
    0x7fffffff
  };
  for (const unsigned long type : types) {
    EXPECT_EQ(rootchecker_auxv_value(type), getauxval(type)) << "type " << type;
  }
}

TEST(AuxvTest, AesHardwareIsTheKernelsBit) {
#if defined(__aarch64__)
  const bool reported = (getauxval(AT_HWCAP) & (1ul << 3)) != 0;  // HWCAP_AES
#elif defined(__arm__)
  const bool reported = (getauxval(AT_HWCAP2) & 1ul) != 0;  // HWCAP2_AES
#else
  const bool reported = aes_hardware_available();
  GTEST_SKIP() << "the AES bit is the kernel's on ARM only";
#endif
  EXPECT_EQ(aes_hardware_available(), reported);
}
#endif

}  // namespace
