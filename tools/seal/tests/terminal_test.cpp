// The password's line ends, and reading input with its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/seal/terminal.h"
#include "tools/seal/tool.h"

namespace {

secret_bytes secret(const std::string& s) {
  return secret_bytes(s.begin(), s.end());
}

// The rule the README's openssl and Java recipes follow too: every trailing
// line end, "\n" or "\r\n", is dropped; a "\r" that ends no "\r\n" stays.
TEST(SealInput, DropLineEndsTakesEveryTrailingLineEndAndNothingElse) {
  struct Case {
    std::string input, password;
  };
  const Case cases[] = {
      {"pw", "pw"},
      {"pw\n", "pw"},
      {"pw\n\n", "pw"},
      {"pw\r\n", "pw"},
      {"pw\r\n\r\n", "pw"},
      {"pw\n\r\n\n", "pw"},
      {"pw\r", "pw\r"},
      {"pw\r\r\n", "pw\r"},
      {"pw\n\r", "pw\n\r"},
      {"p\nw\n", "p\nw"},
      {"\r\npw\n", "\r\npw"},
      {"\n\n", ""},
      {"\r\n", ""},
      {"\r", "\r"},
      {"", ""},
      {std::string("p\0\n", 3), std::string("p\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    secret_bytes password = secret(c.input);
    seal::drop_line_ends(password);
    EXPECT_EQ(std::string(password.begin(), password.end()), c.password);
  }
}

// read_all takes what is there up to its limit, and fails one byte over it;
// a line is read up to and with its '\n', and nothing after it.
TEST(SealInput, ReadAllLimitsAndLines) {
  struct Case {
    std::string input;
    bool one_line;
    size_t limit;
    int code;  // -1: read
    std::string read;
  };
  const Case cases[] = {
      {"12345", false, 5, -1, "12345"},
      {"123456", false, 5, seal::kFileError, ""},
      {"ab\ncd\n", true, 100, -1, "ab\n"},
      {"ab", true, 100, -1, "ab"},
      {"", false, 5, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    close(ends[1]);
    int code = -1;
    std::string read;
    try {
      const secret_bytes got =
          seal::read_all(ends[0], "input", c.one_line, c.limit, "too large");
      read.assign(got.begin(), got.end());
    } catch (const seal::Failure& f) {
      code = f.code;
      EXPECT_EQ(f.message, "input: too large");
    }
    close(ends[0]);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(read, c.read);
  }
}

}  // namespace
