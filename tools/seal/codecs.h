// The blob's text forms: hex, base64 and Java or Kotlin array literals
// (written), hex and base64 (read). Decoding errors fail with kBadEncoding
// and name the first bad character and its offset.
#ifndef ROOTCHECKER_TOOLS_SEAL_CODECS_H_
#define ROOTCHECKER_TOOLS_SEAL_CODECS_H_

#include <cstdint>
#include <string>

#include "native/secret_bytes.h"
#include "tools/seal/tool.h"

namespace seal {

bool is_hex_digit(uint8_t c);
bool is_space(uint8_t c);

// Lower-case hex, two digits a byte, no separator.
std::string to_hex(const Bytes& bytes);
std::string to_base64(const Bytes& bytes);
// `new byte[] {...}` (kJava) or `byteArrayOf(...)` (kKotlin), eight bytes a
// line, ending in a newline.
std::string to_array_literal(const Bytes& bytes, Format format);
// The blob as --format writes it (text formats end in a newline).
std::string encode_blob(const Bytes& blob, Format format);

// Whitespace anywhere is ignored.
Bytes decode_hex(const secret_bytes& text);
Bytes decode_base64(const secret_bytes& text);

}  // namespace seal

#endif  // ROOTCHECKER_TOOLS_SEAL_CODECS_H_
