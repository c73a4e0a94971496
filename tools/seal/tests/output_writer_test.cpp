// The output writer driven directly: what open_output opened is what
// write_output writes, whatever is put in its place in between; a replaced
// file keeps only its permission bits; another user's file is refused; a
// failed write reports its cause and leaves no file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/seal/output.h"
#include "tools/seal/tool.h"

namespace {

using seal::Failure;
using seal::Output;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// The names in `folder`, sorted, hidden ones included.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The failure open_output or write_output ends in, or code -1 if none.
template <typename F>
Failure failure_of(F&& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure;
  }
  return Failure{-1, ""};
}

class SealOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "output_writer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Puts a symbolic link to `target` in the place of `name`, in one rename,
  // as someone with write access to the folder could.
  void swap_for_link(const std::string& name, const std::string& target) {
    const std::string link = path(".swap");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rename(link.c_str(), path(name).c_str()), 0)
        << std::strerror(errno);
  }

  std::string dir_;
};

// The race a reviewer ran: a pipe in a folder another user can write is
// swapped, after the tool opened it and while it waits for the password, for
// a link to a file or a terminal. The blob still goes into the pipe, and
// the link is not followed.
TEST_F(SealOutputTest, PipeSwappedForALinkIsNotFollowed) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char terminal[64] = {};
  ASSERT_EQ(ttyname_r(slave, terminal, sizeof terminal), 0);
  struct Case {
    const char* name;
    std::string victim;
  };
  const Case cases[] = {{"a file", path("victim")}, {"a terminal", terminal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("victim"), "untouched\n");
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    const int reader = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
      Output out;
      seal::open_output(path("pipe"), out);
      EXPECT_EQ(out.kind, Output::Kind::kInPlace);
      swap_for_link("pipe", c.victim);
      seal::write_output(out, "the blob\n");
    }
    char buffer[64] = {};
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "the blob\n");
    close(reader);
    EXPECT_EQ(read_file(path("victim")), "untouched\n");
    // Nothing reached the terminal's other side.
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(read(master, buffer, sizeof buffer), 0);
    fcntl(master, F_SETFL, flags);
    ASSERT_EQ(unlink(path("pipe").c_str()), 0);
  }
  close(master);
  close(slave);
}

// A regular file swapped for a link after it was checked: the new file takes
// the name (the link itself is replaced), and the file the link leads to is
// never written.
TEST_F(SealOutputTest, FileSwappedForALinkIsReplacedNotFollowed) {
  write_file(path("victim"), "untouched\n");
  write_file(path("blob"), "old\n");
  Output out;
  seal::open_output(path("blob"), out);
  EXPECT_EQ(out.kind, Output::Kind::kReplace);
  swap_for_link("blob", path("victim"));
  seal::write_output(out, "new\n");
  struct stat st {};
  ASSERT_EQ(lstat(path("blob").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(path("blob")), "new\n");
  EXPECT_EQ(read_file(path("victim")), "untouched\n");
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"blob", "victim"}));
}

// A replaced file keeps its permission bits and never setuid, setgid or
// sticky, whatever the old file had.
TEST_F(SealOutputTest, ReplacedFileKeepsOnlyItsPermissionBits) {
  const mode_t modes[] = {0600,  0640,  0644,  0755,  0444, 0000,
                          04755, 02755, 01777, 06777, 07777};
  for (const mode_t mode : modes) {
    SCOPED_TRACE(std::to_string(mode));
    write_file(path("blob"), "old\n");
    ASSERT_EQ(chmod(path("blob").c_str(), mode), 0);
    struct stat before {};
    ASSERT_EQ(stat(path("blob").c_str(), &before), 0);
    {
      Output out;
      seal::open_output(path("blob"), out);
      seal::write_output(out, "new\n");
    }
    struct stat after {};
    ASSERT_EQ(stat(path("blob").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0777);
    EXPECT_EQ(read_file(path("blob")), "new\n");
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"blob"});
    ASSERT_EQ(unlink(path("blob").c_str()), 0);
  }
}

TEST_F(SealOutputTest, NewFileTakesTheUmask) {
  const mode_t old_mask = umask(027);
  {
    Output out;
    seal::open_output(path("blob"), out);
    seal::write_output(out, "new\n");
  }
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(path("blob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Another user's file is not replaced: the message names its owner, and the
// file is as it was, its owner and mode too.
TEST_F(SealOutputTest, AnotherUsersFileIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give a file to another user (nobody)";
  }
  const uid_t nobody = 65534;
  write_file(path("blob"), "nobody's\n");
  ASSERT_EQ(chown(path("blob").c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(path("blob").c_str(), 06777), 0);
  // Also through a link to it.
  ASSERT_EQ(symlink("blob", path("link").c_str()), 0);
  for (const char* name : {"blob", "link"}) {
    SCOPED_TRACE(name);
    Output out;
    const Failure f = failure_of([&] { seal::open_output(path(name), out); });
    EXPECT_EQ(f.code, seal::kFileError);
    EXPECT_NE(f.message.find("owned by user 65534"), std::string::npos)
        << f.message;
  }
  struct stat st {};
  ASSERT_EQ(stat(path("blob").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_mode & 07777, 06777u);
  EXPECT_EQ(read_file(path("blob")), "nobody's\n");
}

// What cannot be opened fails before anything is written, with its reason.
TEST_F(SealOutputTest, WhatCannotBeOpenedIsNamed) {
  std::filesystem::create_directory(path("folder"));
  ASSERT_EQ(symlink("nothing", path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("folder", path("link to folder").c_str()), 0);
  struct Case {
    std::string out;
    const char* message;
  };
  const Case cases[] = {
      {path("folder"), "is a directory"},
      {path("link to folder"), "is a directory"},
      {path("dangling"), "dangling"},
      {path("no folder/blob"), "cannot create a temporary file in"},
      {"/dev/fd/99", "descriptor 99 is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Output out;
    const Failure f = failure_of([&] { seal::open_output(c.out, out); });
    EXPECT_EQ(f.code, seal::kFileError);
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
  }
  EXPECT_EQ(listing(dir_),
            (std::vector<std::string>{"dangling", "folder", "link to folder"}));
}

// A write that fails says why: a full device, a pipe whose reader has gone
// (SIGPIPE ignored, as the tool does).
TEST_F(SealOutputTest, WriteErrorsAreReported) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  struct Case {
    std::string out;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/full", "No space left on device"},
      {"/dev/fd/" + std::to_string(ends[1]), "the reader of the pipe has gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Output out;
    seal::open_output(c.out, out);
    const Failure f =
        failure_of([&] { seal::write_output(out, "the blob\n"); });
    EXPECT_EQ(f.code, seal::kFileError);
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
  }
  close(ends[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

// Under a file size limit (ulimit -f) the write fails with EFBIG, SIGXFSZ
// ignored as the tool ignores it: an error, the old file as it was and no
// other file left. The kernel enforces the limit, so qemu-user does not.
class SealOutputKernelTest : public SealOutputTest {};

TEST_F(SealOutputKernelTest, FileSizeLimitLeavesTheOldFile) {
  write_file(path("blob"), "old\n");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(125);
    Output out;
    seal::open_output(path("blob"), out);
    const Failure f = failure_of([&] { seal::write_output(out, "new\n"); });
    const std::string message = std::to_string(f.code) + " " + f.message;
    if (write(report[1], message.data(), message.size()) < 0) _exit(126);
    _exit(0);
  }
  close(report[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message.rfind(std::to_string(seal::kFileError) + " ", 0), 0u)
      << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(read_file(path("blob")), "old\n");
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"blob"});
}

}  // namespace
