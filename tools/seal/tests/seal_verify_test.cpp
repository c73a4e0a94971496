// rootchecker-seal verify: the padding rules, openssl enc output without its
// IV, a wrong key that the library's rule accepts, and the largest blob.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

// verify applies the library's rule (the last decrypted byte, exit 1), then
// checks the whole padding as seal writes it (exit 7). Each blob runs with
// the built-in key and, through a key file holding the same key, through the
// core's two-step path.
TEST_F(SealToolTest, VerifyFollowsThePaddingByte) {
  struct Case {
    const char* name;
    std::string plaintext;  // whole blocks, encrypted without padding
    int exit_code;
    size_t password_length;
  };
  const Case cases[] = {
      {"last byte 0", std::string(15, 'a') + '\x00', 1, 0},
      {"last byte 17", std::string(15, 'a') + '\x11', 1, 0},
      {"last byte 0xff", std::string(15, 'a') + '\xff', 1, 0},
      {"last byte 16: empty password", std::string(16, '\x10'), 0, 0},
      {"last byte 1", std::string(15, 'a') + '\x01', 0, 15},
      {"not PKCS#7, last byte 3",
       std::string(13, 'a') + std::string("\x07\x00\x03", 3), 7, 13},
      {"not PKCS#7, last byte 2 after a 1", std::string(14, 'a') + "\x01\x02",
       7, 14},
      {"not PKCS#7, a wrong byte in the middle of 16",
       std::string(7, '\x10') + "\x0f" + std::string(8, '\x10'), 7, 0},
      {"PKCS#7, 3 bytes of 3", std::string(13, 'a') + "\x03\x03\x03", 0, 13},
      {"two blocks, last byte 16",
       std::string(16, 'a') + std::string(16, '\x10'), 0, 16},
      {"two blocks, last byte 17", std::string(31, 'a') + '\x11', 1, 0},
  };
  const Block key = configured_key();
  const std::string key_file =
      write("configured.key", to_hex(Bytes(key.begin(), key.end())));
  const uint8_t iv[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (const Case& c : cases) {
    const Bytes blob = seal_blob(key.data(), iv, bytes_of(c.plaintext), false);
    for (const bool with_key_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (with_key_file ? ", --key-file" : ", built-in key"));
      std::vector<std::string> args = {"verify", "--show"};
      if (with_key_file) {
        args.push_back("--key-file");
        args.push_back(key_file);
      }
      const Result r = tool(args, to_hex(blob));
      ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      if (c.exit_code == 0) {
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
                  c.plaintext.substr(0, c.password_length) + "\n");
      } else if (c.exit_code == 7) {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("opens, but the padding is not PKCS#7: wrong key "
                             "or damaged blob?"),
                  std::string::npos)
            << r.err;
      } else {
        EXPECT_NE(r.err.find("padding length from 1 to 16"), std::string::npos)
            << r.err;
      }
    }
  }
}

// What openssl enc writes when the IV is not put in front of it, made by the
// openssl command itself: verify names it where the bytes show it (a
// "Salted__" header, exit 9; a single block, exit 1), and opens the output
// of the right command.
TEST_F(SealToolTest, VerifyNamesOpensslOutputWithoutItsIv) {
  if (run("/bin/sh", {"-c", "command -v openssl"}).exit_code != 0)
    GTEST_SKIP() << "no openssl command";
  const Block key = configured_key();
  const std::string k = to_hex(Bytes(key.begin(), key.end()));
  const std::string iv = "00112233445566778899aabbccddeeff";
  const std::string pass = "printf pw | openssl enc -aes-128-cbc ";
  const std::string hex = " | od -An -v -tx1";
  struct Case {
    const char* name;
    std::string script;  // writes the blob to standard output
    const char* format;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      {"-pass and -pbkdf2", pass + "-pbkdf2 -pass pass:x", "raw", 9,
       "the blob starts with \"Salted__\": openssl enc's output"},
      {"-k, the old key derivation, as hex", pass + "-k x 2>/dev/null" + hex,
       "hex", 9, "the blob starts with \"Salted__\""},
      {"-a, read as hex", pass + "-pbkdf2 -pass pass:x -a", "hex", 9,
       "is base64 (give --format base64) and starts with \"Salted__\""},
      {"-a, read as base64", pass + "-pbkdf2 -pass pass:x -a", "base64", 9,
       "the blob starts with \"Salted__\""},
      {"-K and -iv, the IV left out", pass + "-K " + k + " -iv " + iv, "raw", 1,
       "16 bytes is one block with no IV in front"},
      {"-K and -iv, the IV first",
       "printf %s " + iv + "; " + pass + "-K " + k + " -iv " + iv + hex, "hex",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result made = run("/bin/sh", {"-c", c.script});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    write("blob", made.out);
    const Result r =
        tool({"verify", "--show", "--format", c.format, "--in", path("blob")});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "pw\n");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(error_lines(r.err), 1u) << r.err;
      EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    }
  }
}

// A raw blob given to verify as hex or base64 is named as binary, with the
// option that reads it; text with a stray character is not. The IV's first
// bytes are set, so that the bytes look binary whatever the random rest: 'L'
// first (not the bad character that shows it) and a NUL byte. The password's
// first bytes change with them; its padding does not.
TEST_F(SealToolTest, VerifySaysARawBlobIsRaw) {
  Bytes blob = seal_hex("pw");
  ASSERT_EQ(blob.size(), 32u);
  blob[0] = 'L';
  blob[1] = 0x00;
  write("blob.bin", std::string(blob.begin(), blob.end()));
  const std::string hint =
      "(the input looks binary: for a raw blob, give --format raw)";
  for (const char* format : {"hex", "base64"}) {
    SCOPED_TRACE(format);
    const Result r =
        tool({"verify", "--format", format, "--in", path("blob.bin")});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find(std::string("is not ") + format), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  }
  // As the message says.
  const Result raw =
      tool({"verify", "--format", "raw", "--in", path("blob.bin")});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  // Hex with a no-break space pasted into it is text: no hint.
  const std::string hex = to_hex(blob);
  write("blob.hex", hex.substr(0, 8) + "\xc2\xa0" + hex.substr(8) + "\n");
  const Result text = tool({"verify", "--in", path("blob.hex")});
  EXPECT_EQ(text.exit_code, 5) << text.err;
  EXPECT_NE(text.err.find("blob is not hex: byte 0xc2 at offset 8"),
            std::string::npos)
      << text.err;
  EXPECT_EQ(text.err.find("--format raw"), std::string::npos) << text.err;
}

// seal takes the longest password whose blob verify still reads, and not one
// byte more; verify refuses a blob one block larger.
TEST_F(SealToolTest, SealAndVerifyTakeTheSameLargestBlob) {
  const size_t largest_blob = 1 << 20;
  const size_t longest_password = largest_blob - 17;
  const std::string in = write("password", std::string(longest_password, 'q'));
  const std::string blob_file = path("blob");
  const Result sealed =
      tool({"seal", "--in", in, "--out", blob_file, "--format", "raw"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string blob = read_file(blob_file);
  ASSERT_EQ(blob.size(), largest_blob);
  for (const char* format : {"raw", "hex"}) {
    SCOPED_TRACE(format);
    const std::string text =
        std::string(format) == "raw" ? blob : to_hex(bytes_of(blob)) + "\n";
    const Result verified =
        tool({"verify", "--in", write("blob.text", text), "--format", format});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_NE(
        verified.out.find(std::to_string(longest_password) + "-byte password"),
        std::string::npos)
        << verified.out;
  }

  const Result too_long =
      tool({"seal", "--in",
            write("password", std::string(longest_password + 1, 'q'))});
  EXPECT_EQ(too_long.exit_code, 4);
  EXPECT_NE(too_long.err.find("over 1048559 bytes"), std::string::npos)
      << too_long.err;
  EXPECT_EQ(too_long.out, "");

  const Result too_large = tool({"verify", "--format", "raw", "--in",
                                 write("big", blob + std::string(16, 'b'))});
  EXPECT_EQ(too_large.exit_code, 4);
  EXPECT_NE(too_large.err.find("the blob is 1048592 bytes"), std::string::npos)
      << too_large.err;
}

// A wrong key: the blob is sealed under another key, chosen (by OpenSSL's
// decryption, not the tool's) so that under the configured key its last byte
// is a padding length from 2 to 16 and the padding is not PKCS#7. The library
// returns bytes for it; verify must not say it opens.
TEST_F(SealToolTest, VerifyFailsOnAWrongKeyThatTheLibraryAccepts) {
  const Block key = configured_key();
  const uint8_t iv[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                          9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes password = bytes_of("hunter2");
  Bytes blob;
  for (int i = 0; i < 100000 && blob.empty(); ++i) {
    Block other = key;
    other[0] ^= static_cast<uint8_t>(i);
    other[1] ^= static_cast<uint8_t>(i >> 8);
    other[2] ^= static_cast<uint8_t>(0x80 | (i >> 16));
    const Bytes candidate = seal_blob(other.data(), iv, password, true);
    // What the configured key makes of it: CBC decryption is encryption's
    // inverse, so OpenSSL's encryption of the result must give it back.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes plain(16);
    int n = 0;
    ASSERT_TRUE(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                          key.data(), iv) == 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &n,
                                candidate.data() + 16, 16),
              1);
    const uint8_t p = plain[15];
    if (p < 2 || p > 16) continue;
    if (std::all_of(plain.end() - p, plain.end(),
                    [p](uint8_t b) { return b == p; })) {
      continue;
    }
    blob = candidate;
  }
  ASSERT_FALSE(blob.empty()) << "no such key among 100000";

  std::string opened;
  ASSERT_TRUE(library_opens(blob, opened)) << "the library's rule must pass";
  EXPECT_NE(opened, "hunter2");
  const Result r = tool({"verify", "--show"}, to_hex(blob));
  EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("opens, but the padding is not PKCS#7: wrong key or "
                       "damaged blob?"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace seal_test
