// The codecs: hex and base64 both ways (base64 on RFC 4648's vectors), the
// first bad character named with its offset, and the array literals' shape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/seal/codecs.h"
#include "tools/seal/tool.h"

namespace {

using seal::Bytes;
using seal::Format;

secret_bytes secret(const std::string& s) {
  return secret_bytes(s.begin(), s.end());
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SealCodecs, HexEveryByteValueBothWays) {
  Bytes all;
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<uint8_t>(i));
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", i);
    expected += digits;
  }
  EXPECT_EQ(seal::to_hex(all), expected);
  EXPECT_EQ(seal::decode_hex(secret(expected)), all);
  // Upper case and whitespace anywhere are read too.
  EXPECT_EQ(seal::decode_hex(secret(" 0A\tfF\r\n10 \n")),
            (Bytes{0x0a, 0xff, 0x10}));
  EXPECT_EQ(seal::encode_blob(Bytes{0xab}, Format::kHex), "ab\n");
}

// RFC 4648, section 10.
TEST(SealCodecs, Base64Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(seal::to_base64(bytes(plain)), encoded);
    EXPECT_EQ(seal::decode_base64(secret(encoded)), bytes(plain));
    EXPECT_EQ(seal::encode_blob(bytes(plain), Format::kBase64), encoded + "\n");
  }
  EXPECT_EQ(seal::decode_base64(secret("Zm9v\nYmFy\n")), bytes("foobar"));
}

TEST(SealCodecs, DecodingNamesTheFirstBadCharacter) {
  const std::string kLooksRaw =
      " (the input looks binary: for a raw blob, give --format raw)";
  struct Case {
    bool hex;
    std::string text, message;
  };
  const Case cases[] = {
      {true, "0g", "blob is not hex: 'g' at offset 1"},
      {true, "00 11\n2", "blob is not hex: odd number of hex digits"},
      {true, std::string("00\0", 3),
       "blob is not hex: byte 0x00 at offset 2" + kLooksRaw},
      // What the bytes look like: binary (a control byte, bytes that are
      // not UTF-8) is a raw blob given as text; a stray character pasted
      // into text, UTF-8 included, is not.
      {true,
       "\x90\x01\x02"
       "abc",
       "blob is not hex: byte 0x90 at offset 0" + kLooksRaw},
      {true,
       "L\x9c\xe2\x81"
       "0011",
       "blob is not hex: 'L' at offset 0" + kLooksRaw},
      {true, "00\x1b", "blob is not hex: byte 0x1b at offset 2" + kLooksRaw},
      {true,
       "00 11\n\xc2\xa0"
       "22",
       "blob is not hex: byte 0xc2 at offset 6"},
      {true, "00 g\xc3\xa9", "blob is not hex: 'g' at offset 3"},
      {true, "0\xe2\x82", "blob is not hex: byte 0xe2 at offset 1" + kLooksRaw},
      {false,
       "Zm9v\xff\x01\x90"
       "A",
       "blob is not base64: byte 0xff at digit 4" + kLooksRaw},
      {false, "\x90\x01\x02",
       "blob is not base64: 3 digits, not a multiple of 4" + kLooksRaw},
      {false,
       "Zm9v\xe2\x80\x94"
       "A",
       "blob is not base64: byte 0xe2 at digit 4"},
      // Hex saved as UTF-16 (a byte order mark, a zero byte beside each
      // digit) is text in another encoding, not a raw blob.
      {true,
       std::string("\xff\xfe"
                   "0\0"
                   "0\0",
                   6),
       "blob is not hex: byte 0xff at offset 0 (the input is UTF-16 text: save "
       "it as UTF-8)"},
      {true,
       std::string("\xfe\xff\0"
                   "0\0"
                   "0",
                   6),
       "blob is not hex: byte 0xfe at offset 0 (the input is UTF-16 text: save "
       "it as UTF-8)"},
      {false, "Zm9", "blob is not base64: 3 digits, not a multiple of 4"},
      {false, "Zm=v", "blob is not base64: '=' at digit 2"},
      {false, "Zg===", "blob is not base64: 5 digits, not a multiple of 4"},
      {false, "Z===", "blob is not base64: '=' at digit 1"},
      {false, "Zm9-", "blob is not base64: '-' at digit 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.hex) {
        seal::decode_hex(secret(c.text));
      } else {
        seal::decode_base64(secret(c.text));
      }
      ADD_FAILURE() << "decoded";
    } catch (const seal::Failure& f) {
      EXPECT_EQ(f.code, seal::kBadEncoding);
      EXPECT_EQ(f.message, c.message);
    }
  }
}

// Bytes from 0x80 on need a cast in both languages; eight bytes a line.
TEST(SealCodecs, ArrayLiteralJavaAndKotlinShapes) {
  const Bytes four = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(seal::encode_blob(four, Format::kJava),
            "new byte[] {\n    0x00, 0x7f, (byte) 0x80, (byte) 0xff\n}\n");
  EXPECT_EQ(seal::encode_blob(four, Format::kKotlin),
            "byteArrayOf(\n    0x00, 0x7f, 0x80.toByte(), 0xff.toByte()\n)\n");
  const Bytes nine(9, 0x01);
  EXPECT_EQ(seal::to_array_literal(nine, Format::kJava),
            "new byte[] {\n    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, "
            "0x01,\n    0x01\n}\n");
}

}  // namespace
