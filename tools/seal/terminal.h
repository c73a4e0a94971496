// Reading the password and the blob: from the terminal (echo off for the
// password, put back on every way out), standard input or a file, with
// read(2) alone, so that no stdio buffer keeps a copy of a secret.
#ifndef ROOTCHECKER_TOOLS_SEAL_TERMINAL_H_
#define ROOTCHECKER_TOOLS_SEAL_TERMINAL_H_

#include <cstddef>
#include <string>

#include "native/secret_bytes.h"
#include "tools/seal/tool.h"

namespace seal {

// All of `fd`, or with `one_line` up to and with the first '\n' (read a byte
// at a time, so nothing after the line is taken). Over `limit` bytes fails
// (kFileError) with `name`: `too_large`.
secret_bytes read_all(int fd, const std::string& name, bool one_line,
                      size_t limit, const std::string& too_large);

// `role` names the file in messages: "key file", "password file", ...
secret_bytes read_file(const std::string& path, const std::string& role,
                       size_t limit, const std::string& too_large);

// The password from `in_file` ("" or "-": standard input; on a terminal a
// prompt, with echo off, and with `confirm` a second prompt whose line must
// be the same), as read: line ends are the caller's. A typed line as long as
// a terminal passes is refused: the terminal may have cut it; with
// `refuse_empty`, so is a typed line that holds only line ends, before any
// second prompt.
secret_bytes read_password(const std::string& in_file, bool confirm,
                           bool refuse_empty);

// A blob typed or pasted on a terminal after a prompt: lines up to an empty
// one or the end of input.
secret_bytes read_terminal_blob(Format format);

// Drops every trailing line end, where a line end is "\n" or "\r\n": "pw\n\n"
// and "pw\r\n\r\n" become "pw"; a "\r" that ends no "\r\n" stays ("pw\r").
void drop_line_ends(secret_bytes& password);

bool reads_stdin(const std::string& in_file);

// The message for a password over kMaxPassword.
extern const char kPasswordTooLarge[];
extern const char kBlobTextTooLarge[];

}  // namespace seal

#endif  // ROOTCHECKER_TOOLS_SEAL_TERMINAL_H_
