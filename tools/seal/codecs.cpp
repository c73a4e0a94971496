#include "tools/seal/codecs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace seal {

namespace {

bool is_base64_digit(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_byte(uint8_t c) {
  char text[16];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", c);
  }
  return text;
}

// Text saved as UTF-16 (an editor's "Unicode"): a byte order mark, then
// ASCII with a zero byte beside each character.
bool is_utf16_text(const secret_bytes& text) {
  const size_t n = text.size();
  if (n < 4 || n % 2 != 0) return false;
  size_t zero;
  if (text[0] == 0xff && text[1] == 0xfe) {
    zero = 1;
  } else if (text[0] == 0xfe && text[1] == 0xff) {
    zero = 0;
  } else {
    return false;
  }
  for (size_t i = 2 + zero; i < n; i += 2) {
    if (text[i] != 0) return false;
  }
  return true;
}

// A control byte that text does not hold, or bytes that are not UTF-8: what
// a raw blob looks like (32 random bytes pass for text about 1 time in
// 3 * 10^10), and what a blob pasted with a stray character does not.
bool looks_binary(const secret_bytes& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = text[i];
    if (c < 0x80) {
      if ((c < 0x20 && !is_space(c)) || c == 0x7f) return true;
      continue;
    }
    // UTF-8: a lead byte C2..F4, then its continuation bytes 80..BF.
    size_t more = c >= 0xc2 && c <= 0xdf   ? 1
                  : c >= 0xe0 && c <= 0xef ? 2
                  : c >= 0xf0 && c <= 0xf4 ? 3
                                           : 0;
    if (more == 0 || text.size() - i - 1 < more) return true;
    for (; more > 0; --more) {
      if ((text[++i] & 0xc0) != 0x80) return true;
    }
  }
  return false;
}

// Fails with `what`, and says what the input seems to be where its bytes
// show it.
[[noreturn]] void fail_decoding(const secret_bytes& text,
                                const std::string& what) {
  if (is_utf16_text(text)) {
    fail(kBadEncoding, what + " (the input is UTF-16 text: save it as UTF-8)");
  }
  if (looks_binary(text)) {
    fail(kBadEncoding,
         what + " (the input looks binary: for a raw blob, give --format raw)");
  }
  fail(kBadEncoding, what);
}

}  // namespace

bool is_hex_digit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Lower case, as the tool has always written hex; OpenSSL writes upper case.
std::string to_hex(const Bytes& bytes) {
  std::string out(2 * bytes.size() + 1, '\0');
  if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), nullptr, bytes.data(),
                            bytes.size(), '\0') != 1) {
    fail(kCryptoFailure, "OpenSSL's hex encoder failed");
  }
  out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string to_base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Bytes above 0x7f need a cast in both languages, whose bytes are signed.
std::string to_array_literal(const Bytes& bytes, Format format) {
  const bool java = format == Format::kJava;
  const std::string digits = to_hex(bytes);
  std::string out = java ? "new byte[] {" : "byteArrayOf(";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += i % 8 == 0 ? "\n    " : " ";
    const std::string hex = "0x" + digits.substr(2 * i, 2);
    if (bytes[i] < 0x80)
      out += hex;
    else
      out += java ? "(byte) " + hex : hex + ".toByte()";
    if (i + 1 < bytes.size()) out += ",";
  }
  out += java ? "\n}\n" : "\n)\n";
  return out;
}

std::string encode_blob(const Bytes& blob, Format format) {
  switch (format) {
    case Format::kRaw:
      return std::string(blob.begin(), blob.end());
    case Format::kHex:
      return to_hex(blob) + "\n";
    case Format::kBase64:
      return to_base64(blob) + "\n";
    case Format::kJava:
    case Format::kKotlin:
      return to_array_literal(blob, format);
  }
  return {};
}

// The checks come first, so that the first bad character is reported with
// its offset in the input; OpenSSL then decodes the digits alone.
Bytes decode_hex(const secret_bytes& text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_space(text[i])) continue;
    if (!is_hex_digit(text[i])) {
      fail_decoding(text, "blob is not hex: " + describe_byte(text[i]) +
                              " at offset " + std::to_string(i));
    }
    digits += static_cast<char>(text[i]);
  }
  if (digits.size() % 2 != 0)
    fail_decoding(text, "blob is not hex: odd number of hex digits");
  Bytes out(digits.size() / 2);
  size_t decoded = 0;
  if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &decoded, digits.c_str(),
                            '\0') != 1 ||
      decoded != out.size()) {
    fail(kBadEncoding, "blob is not hex: OpenSSL cannot decode it");
  }
  return out;
}

// EVP_DecodeBlock reads '=' anywhere as a zero digit and counts padding as
// decoded bytes, so the digits and the padding are checked here first.
Bytes decode_base64(const secret_bytes& text) {
  std::string digits;
  for (uint8_t c : text) {
    if (!is_space(c)) digits += static_cast<char>(c);
  }
  if (digits.size() % 4 != 0) {
    fail_decoding(text, "blob is not base64: " + std::to_string(digits.size()) +
                            " digits, not a multiple of 4");
  }
  size_t end = digits.size();
  for (int i = 0; i < 2 && end > 0 && digits[end - 1] == '='; ++i) --end;
  for (size_t i = 0; i < end; ++i) {
    const uint8_t c = static_cast<uint8_t>(digits[i]);
    if (!is_base64_digit(c)) {
      fail_decoding(text, "blob is not base64: " + describe_byte(c) +
                              " at digit " + std::to_string(i));
    }
  }
  Bytes out(digits.size() / 4 * 3);
  if (digits.empty()) return out;
  const int decoded = EVP_DecodeBlock(
      out.data(), reinterpret_cast<const unsigned char*>(digits.data()),
      static_cast<int>(digits.size()));
  if (decoded < 0 || static_cast<size_t>(decoded) != out.size())
    fail(kBadEncoding, "blob is not base64: OpenSSL cannot decode it");
  // Each '=' of padding stands for one byte that is not there.
  out.resize(out.size() - (digits.size() - end));
  return out;
}

}  // namespace seal
