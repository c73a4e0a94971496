// rootchecker-seal seals: every password in every format, parsed back here
// and opened by the library, the ciphertext checked against OpenSSL; the
// password's line ends, fresh IVs, --key-file, and the Java literal compiled.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

struct PasswordCase {
  const char* name;
  std::string password;
};

std::string every_byte_value() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

const PasswordCase kPasswords[] = {
    {"empty", ""},
    {"one byte", "x"},
    {"15 bytes", "fifteen bytes!!"},
    {"16 bytes", "sixteen bytes!!!"},
    {"17 bytes", "seventeen bytes!!"},
    {"32 bytes", "thirty-two bytes, two blocks ..."},
    {"non-ASCII UTF-8", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac"},
    {"zero bytes inside", std::string("a\0b\0\0c", 6)},
    {"every byte value", every_byte_value()},
};

class SealRoundTrip : public SealToolTest,
                      public ::testing::WithParamInterface<const char*> {};

// Each password, through stdin (with the newline echo adds) and through --in
// and --out (byte for byte), comes back from the library and from `verify`,
// and its ciphertext is OpenSSL's for the blob's IV and the configured key.
TEST_P(SealRoundTrip, EveryPasswordOpens) {
  const std::string format = GetParam();
  const Block key = configured_key();
  for (const PasswordCase& c : kPasswords) {
    for (const bool via_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (via_file ? ", --in/--out" : ", stdin") + ", format " +
                   format);
      Result r;
      std::string written;
      if (via_file) {
        const std::string in = write("password", c.password);
        r = tool({"seal", "--keep-newline", "--allow-empty", "--in", in,
                  "--out", path("blob"), "--format", format});
        EXPECT_EQ(r.out, "");
        written = read_file(path("blob"));
      } else {
        r = tool({"seal", "--allow-empty", "--format", format},
                 c.password + "\n");
        written = r.out;
      }
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const Bytes blob = parse_blob(written, format);
      ASSERT_EQ(blob.size(), 32 + c.password.size() / 16 * 16);

      std::string opened;
      ASSERT_TRUE(library_opens(blob, opened));
      EXPECT_EQ(to_hex(bytes_of(opened)), to_hex(bytes_of(c.password)));
      EXPECT_EQ(to_hex(blob), to_hex(seal_blob(key.data(), blob.data(),
                                               bytes_of(c.password), true)));

      const bool verify_reads_it =
          format == "raw" || format == "hex" || format == "base64";
      const Result v =
          verify_reads_it
              ? tool({"verify", "--show", "--format", format}, written)
              : tool({"verify", "--show"}, to_hex(blob));
      ASSERT_EQ(v.exit_code, 0) << v.err;
      const std::string lengths = std::to_string(blob.size()) + "-byte blob, " +
                                  std::to_string(c.password.size()) +
                                  "-byte password";
      EXPECT_NE(v.out.find(lengths), std::string::npos) << v.out;
      const std::string shown = c.password + "\n";
      ASSERT_GE(v.out.size(), shown.size());
      EXPECT_EQ(v.out.substr(v.out.size() - shown.size()), shown);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SealRoundTrip,
    ::testing::Values("raw", "hex", "base64", "java", "kotlin"),
    [](const ::testing::TestParamInfo<const char*>& format) {
      return std::string(format.param);
    });

// Every trailing line end ("\n" or "\r\n") is dropped, the rule the README's
// recipes follow too; a "\r" that ends no "\r\n" is the password's.
TEST_F(SealToolTest, TrailingLineEndsAreDropped) {
  struct Case {
    const char* name;
    std::string input;
    bool keep_newline;
    std::string password;
  };
  const Case cases[] = {
      {"no newline", "secret", false, "secret"},
      {"\\n", "secret\n", false, "secret"},
      {"\\r\\n", "secret\r\n", false, "secret"},
      {"two \\n", "secret\n\n", false, "secret"},
      {"two \\r\\n", "secret\r\n\r\n", false, "secret"},
      {"\\n then \\r\\n", "secret\n\r\n", false, "secret"},
      {"lone \\r stays", "secret\r", false, "secret\r"},
      {"\\r before a line end stays", "secret\r\r\n", false, "secret\r"},
      {"a line end inside stays", "sec\nret\n", false, "sec\nret"},
      {"only line ends (--allow-empty)", "\n\r\n\n", false, ""},
      {"only a newline (--allow-empty)", "\n", false, ""},
      {"--keep-newline", "secret\n", true, "secret\n"},
      {"--keep-newline, \\r\\n", "secret\r\n", true, "secret\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--allow-empty"};
    if (c.keep_newline) extra.push_back("--keep-newline");
    const Bytes blob = seal_hex(c.input, extra);
    std::string opened;
    ASSERT_TRUE(library_opens(blob, opened));
    EXPECT_EQ(opened, c.password);
  }
}

TEST_F(SealToolTest, EachSealHasAFreshIv) {
  const Bytes first = seal_hex("same password");
  const Bytes second = seal_hex("same password");
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);
  EXPECT_NE(to_hex(first.data(), 16), to_hex(second.data(), 16));
  EXPECT_NE(to_hex(first.data() + 16, 16), to_hex(second.data() + 16, 16));
}

// A blob sealed under another key opens with that key only. A wrong key
// decrypts to noise whose last byte is a valid padding length 1 time in 16,
// and whose padding is PKCS#7 about 1 time in 256, so "does not open" means:
// fails, or yields something else.
TEST_F(SealToolTest, KeyFileSealsAndVerifiesUnderThatKey) {
  Block other = configured_key();
  for (uint8_t& b : other) b ^= 0x5a;
  std::string upper = to_hex(Bytes(other.begin(), other.end()));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string key_file = write("other.key", "  \n" + upper + "\n\n");
  const std::string password = "under another key";

  const Bytes blob = seal_hex(password, {"--key-file", key_file});
  ASSERT_EQ(blob.size(), 48u);
  EXPECT_EQ(to_hex(blob), to_hex(seal_blob(other.data(), blob.data(),
                                           bytes_of(password), true)));

  const Result with_key =
      tool({"verify", "--key-file", key_file, "--show"}, to_hex(blob));
  EXPECT_EQ(with_key.exit_code, 0) << with_key.err;
  EXPECT_EQ(with_key.out.substr(with_key.out.find('\n') + 1), password + "\n");

  const Result built_in = tool({"verify", "--show"}, to_hex(blob));
  EXPECT_TRUE(built_in.exit_code == 1 || built_in.exit_code == 7 ||
              (built_in.exit_code == 0 &&
               built_in.out.find(password) == std::string::npos))
      << built_in.exit_code << " " << built_in.out << built_in.err;
  std::string opened;
  EXPECT_FALSE(library_opens(blob, opened) && opened == password);

  // And the other way round.
  const Bytes built_in_blob = seal_hex(password);
  const Result other_key =
      tool({"verify", "--key-file", key_file, "--show"}, to_hex(built_in_blob));
  EXPECT_TRUE(other_key.exit_code == 1 || other_key.exit_code == 7 ||
              (other_key.exit_code == 0 &&
               other_key.out.find(password) == std::string::npos))
      << other_key.exit_code << " " << other_key.out << other_key.err;
}

// Java itself reads the java format: it compiles and holds the parsed bytes.
TEST_F(SealToolTest, JavaLiteralCompilesToTheBlob) {
  const std::string java = SEAL_TEST_JAVA;
  if (java.empty()) GTEST_SKIP() << "no java launcher";
  const Result r = tool({"seal", "--format", "java"}, every_byte_value());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string source =
      write("Blob.java",
            "public class Blob { public static void main(String[] args) {\n"
            "  byte[] blob = " +
                r.out +
                ";\n"
                "  StringBuilder hex = new StringBuilder();\n"
                "  for (byte b : blob) hex.append(String.format(\"%02x\", b & "
                "0xff));\n"
                "  System.out.println(hex);\n"
                "} }\n");
  const Result j = run(java, {source});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out, to_hex(parse_blob(r.out, "java")) + "\n");
}

}  // namespace
}  // namespace seal_test
