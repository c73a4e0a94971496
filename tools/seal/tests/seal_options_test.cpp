// rootchecker-seal's options and failures: each bad input's exit code and
// one-line message, --help, and running out of memory.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

// Each case runs the tool once with its arguments and standard input, then checks the exit code,
// an empty standard output, and exactly one stderr line that starts with the tool's prefix and
// holds the expected message. The key, password and folder fixtures are made first so that the
// cases can name them.
TEST_F(SealToolTest, BadInputsExitWithTheirCodeAndOneLine) {
  // 30 digits, two short of the 32 that a valid key file holds elsewhere in these tests; the next
  // file is two over.
  write("short.key", std::string(30, 'a'));
  write("long.key", std::string(34, 'a'));
  // 31 good digits and then a 'g', so the first bad character is at offset 31, as its case
  // expects.
  write("nonhex.key", std::string(31, 'a') + "g");
  // A space between two runs of 16 digits is not skipped, so it is reported as the non-hex
  // character at offset 16.
  write("split.key", std::string(16, 'a') + " " + std::string(16, 'a'));
  write("empty.key", "");
  // 32 good digits followed by a NUL, which is reported by its own message at offset 32 rather
  // than as a non-hex digit.
  write("nul.key", std::string(32, 'a') + std::string(1, '\0'));
  // An empty password file must be refused just as an empty stdin is, since neither case passes
  // --allow-empty.
  write("empty.password", "");
  // A directory, so that --in, --out, --key-file and the blob input can each be pointed at
  // something that is not a file.
  std::filesystem::create_directory(path("folder"));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "@name" is a file in the test's folder
    std::string input;
    // In the cases below, 2 is a usage error, 3 a key file's content, 4 a file that cannot be
    // opened or created or a password over the limit, 5 a malformed hex or base64 blob, and 1 a
    // blob of the wrong length.
    int exit_code;
    // A substring of the error line, not the whole line.
    const char* message;
  };
  // The length cases follow the blob rule of 32 bytes plus whole 16-byte blocks: 32 hex digits
  // decode to 16 bytes, 80 digits to 40 = 32 + 8, and 17 raw bytes fit neither form.
  const Case cases[] = {
      {"no arguments", {}, "", 2, "no command"},
      {"unknown command", {"frobnicate"}, "", 2, "unknown command"},
      {"unknown option",
       {"seal", "--bogus"},
       "x",
       2,
       "unknown option '--bogus'"},
      {"password as argument",
       {"seal", "hunter2"},
       "",
       2,
       "never from the command line"},
      {"option without value", {"seal", "--in"}, "", 2, "--in needs a value"},
      {"empty value", {"seal", "--format="}, "", 2, "--format needs a value"},
      {"unknown format",
       {"seal", "--format", "yaml"},
       "x",
       2,
       "unknown format 'yaml'"},
      {"java is not read by verify",
       {"verify", "--format", "java"},
       "",
       2,
       "unknown format"},
      {"--show is verify's",
       {"seal", "--show"},
       "x",
       2,
       "unknown option '--show'"},
      {"--out is seal's",
       {"verify", "--out", "@x"},
       "",
       2,
       "unknown option '--out'"},
      {"option twice",
       {"seal", "--in", "@a", "--in", "@b"},
       "",
       2,
       "--in given twice"},
      {"flag with value",
       {"seal", "--keep-newline=yes"},
       "",
       2,
       "takes no value"},
      {"key of 30 digits",
       {"seal", "--key-file", "@short.key"},
       "x",
       3,
       "30 hex digits"},
      {"key of 34 digits",
       {"verify", "--key-file", "@long.key"},
       "",
       3,
       "34 hex digits"},
      {"key not hex",
       {"seal", "--key-file", "@nonhex.key"},
       "x",
       3,
       "not a hex digit at offset 31"},
      {"key with inner space",
       {"seal", "--key-file", "@split.key"},
       "x",
       3,
       "not a hex digit at offset 16"},
      {"empty key file",
       {"seal", "--key-file", "@empty.key"},
       "x",
       3,
       "0 hex digits"},
      {"key file with a NUL byte",
       {"seal", "--key-file", "@nul.key"},
       "x",
       3,
       "key file '<dir>/nul.key': a NUL byte at offset 32"},
      {"missing key file",
       {"seal", "--key-file", "@none.key"},
       "x",
       4,
       "key file '<dir>/none.key': cannot open: No such file"},
      {"key file is a folder",
       {"verify", "--key-file", "@folder"},
       "",
       4,
       "key file '<dir>/folder': is a directory"},
      {"missing --in",
       {"seal", "--in", "@none"},
       "",
       4,
       "password file '<dir>/none': cannot open"},
      {"--in is a folder",
       {"seal", "--in", "@folder"},
       "",
       4,
       "password file '<dir>/folder': is a directory"},
      {"unwritable --out",
       {"seal", "--out", "@none/blob"},
       "x",
       4,
       "output file '<dir>/none/blob': cannot create a temporary file"},
      {"--out is a folder",
       {"seal", "--out", "@folder"},
       "x",
       4,
       "output file '<dir>/folder': is a directory"},
      {"missing blob file",
       {"verify", "--in", "@none"},
       "",
       4,
       "blob file '<dir>/none': cannot open"},
      {"empty password", {"seal"}, "", 2, "the password is empty"},
      {"empty password, a newline only", {"seal"}, "\n", 2, "--allow-empty"},
      {"empty password file",
       {"seal", "--in", "@empty.password"},
       "",
       2,
       "the password is empty"},
      {"--allow-empty is seal's",
       {"verify", "--allow-empty"},
       "",
       2,
       "unknown option '--allow-empty'"},
      {"password over the limit",
       {"seal"},
       std::string((1 << 20) + 1, 'x'),
       4,
       "the password is over 1048559 bytes"},
      {"odd hex", {"verify"}, std::string(63, 'a'), 5, "odd number"},
      {"non-hex",
       {"verify"},
       std::string(63, 'a') + "z",
       5,
       "'z' at offset 63"},
      {"base64 length",
       {"verify", "--format", "base64"},
       "AAAAA",
       5,
       "not a multiple of 4"},
      {"base64 digit",
       {"verify", "--format", "base64"},
       "AA*A",
       5,
       "'*' at digit 2"},
      {"base64 inner padding",
       {"verify", "--format", "base64"},
       "AA==AAAA",
       5,
       "'='"},
      {"base64 three =", {"verify", "--format", "base64"}, "A===", 5, "'='"},
      {"empty blob", {"verify"}, "", 1, "length is 0;"},
      {"blob of 16 bytes",
       {"verify"},
       std::string(32, 'a'),
       1,
       "length is 16;"},
      {"blob of 17 bytes",
       {"verify", "--format", "raw"},
       std::string(17, 'a'),
       1,
       "length is 17;"},
      {"blob of 40 bytes",
       {"verify"},
       std::string(80, 'a'),
       1,
       "length is 40;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      // The "@x" given to --out never has to exist, because the option is refused before any file
      // is touched.
      if (!a.empty() && a[0] == '@') a = path(a.substr(1));
    }
    const Result r = tool(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Standard output stays empty on every failure, so no partial blob reaches a pipe or a
    // redirect.
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind("rootchecker-seal: ", 0), 0u) << r.err;
    // "<dir>" in a message stands for the test's folder.
    std::string message = c.message;
    const size_t at = message.find("<dir>");
    // Only the first "<dir>" is replaced (5 is its length), and each message holds at most one.
    if (at != std::string::npos) message.replace(at, 5, dir_);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // The whole of stderr must be a single line.
    EXPECT_EQ(error_lines(r.err), 1u) << r.err;
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    // The "password as argument" case passes hunter2 on the command line, and no case's error may
    // echo it back.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos)
        << "password echoed: " << r.err;
  }
}

// The help text must state the input rules, the formats, the limits and the exit code table.
TEST_F(SealToolTest, HelpDocumentsInputsFormatsAndExitCodes) {
  const Result r = tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The padded "  0  " to "  9  " needles require a table row for each exit code from 0 to 9.
  for (const char* needle : {"never taken from the command",
                             "--keep-newline",
                             "\"\\r\\n\"",
                             "raw, hex, base64, java or kotlin",
                             "library's own key shares",
                             "--allow-empty",
                             "no integrity tag",
                             "no check can prove that",
                             "whole or not at all",
                             "1048576",
                             "  0  ",
                             "  1  ",
                             "  2  ",
                             "  3  ",
                             "  4  ",
                             "  5  ",
                             "  6  ",
                             "  7  ",
                             "  8  ",
                             "  9  ",
                             "\"Salted__\"",
                             "an empty line or Ctrl-D"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
  }
  // `seal --help` prints the same text as the top-level --help.
  EXPECT_EQ(tool({"seal", "--help"}).out, r.out);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC marks sanitizer builds with these macros; Clang only reports them through __has_feature,
// which is checked below.
#define SEAL_TOOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SEAL_TOOL_SANITIZED 1
#endif
#endif

// Out of memory ends in a one-line error and exit 8, not in std::terminate:
// the stack unwinds, so the key and the password are wiped on the way out.
// The address space is limited to the least in which a small password seals
// (found here in steps of 1 MiB), plus 1 MiB; a password of 1 MB needs
// several MiB more.
TEST_F(SealToolKernelTest, OutOfMemoryEndsInAnError) {
#ifdef SEAL_TOOL_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space";
#endif
  // One MiB in bytes; all the limits below are whole multiples of it.
  const rlim_t mib = 1 << 20;
  rlim_t enough = 0;
  // The search tries limits from 4 MiB upward in steps of 1 MiB and stops at the first one that
  // seals. If 12 MiB is the first to work, then enough is 12 MiB and the large run gets 13 MiB.
  for (rlim_t limit = 4 * mib; limit <= 256 * mib && enough == 0;
       limit += mib) {
    // The third argument caps the child's address space; the blob goes to a file so that the
    // output path is exercised as well.
    if (tool({"seal", "--out", path("small.blob")}, "x", limit).exit_code == 0)
      enough = limit;
  }
  if (enough == 0) GTEST_SKIP() << "no limit up to 256 MiB lets the tool run";
  // A blob with known content is put in place, so the test can show that a failed seal leaves it
  // untouched.
  const std::string blob_file = write("blob", "the old blob\n");
  // The 1,000,000-byte password is under the 1048576-byte limit named in --help, so the failure
  // comes from memory and not from the size check.
  const Result r =
      tool({"seal", "--in", write("password", std::string(1000000, 'p')),
            "--out", blob_file},
           "", enough + mib);
  EXPECT_EQ(r.exit_code, 8) << r.err << " (limit " << enough + mib << ")";
  // The whole stderr is compared, not just a substring.
  EXPECT_EQ(r.err, "rootchecker-seal: out of memory; nothing was written\n");
  EXPECT_EQ(read_file(blob_file), "the old blob\n");
}

}  // namespace
}  // namespace seal_test
