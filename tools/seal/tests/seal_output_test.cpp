// rootchecker-seal --out: a file replaced whole or not at all, devices and
// pipes written through the descriptor opened once, descriptors' names,
// inputs never overwritten, symbolic links, and the write errors.
#include "tools/seal/tests/seal_tool_fixture.h"

namespace seal_test {
namespace {

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --out replaces the old file whole, keeps its permissions and leaves nothing
// beside it.
TEST_F(SealToolTest, OutReplacesTheOldFileWhole) {
  std::filesystem::create_directory(path("out"));
  const std::string blob_file = write("out/blob.hex", "the old blob\n");
  ASSERT_EQ(chmod(blob_file.c_str(), 0640), 0);
  const std::string in = write("password", "replaced");
  const Result r = tool({"seal", "--in", in, "--out", blob_file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string opened;
  ASSERT_TRUE(library_opens(parse_blob(read_file(blob_file), "hex"), opened));
  EXPECT_EQ(opened, "replaced");
  struct stat st {};
  ASSERT_EQ(stat(blob_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(path("out")), std::vector<std::string>{"blob.hex"});
}

// A device is written as it is, never replaced: /dev/full fails with its
// error and stays a device.
TEST_F(SealToolTest, OutToADeviceIsWrittenInPlace) {
  const Result full = tool({"seal", "--out", "/dev/full"}, "secret");
  EXPECT_EQ(full.exit_code, 4);
  EXPECT_NE(full.err.find("output file '/dev/full': cannot write: No space"),
            std::string::npos)
      << full.err;
  const Result null = tool({"seal", "--out", "/dev/null"}, "secret");
  EXPECT_EQ(null.exit_code, 0) << null.err;
  for (const char* device : {"/dev/full", "/dev/null"}) {
    struct stat st {};
    ASSERT_EQ(stat(device, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
  }
}

// On a full or read-only file system (an 8 KiB tmpfs in a mount namespace of
// this test's own) a failed seal leaves the old --out file byte for byte and
// no new or temporary file.
TEST_F(SealToolKernelTest, FailedWriteLeavesTheOldFile) {
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no mount namespace (needs root): " << std::strerror(errno);
  }
  ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const std::string small = path("small");
  std::filesystem::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  const std::string blob_file = small + "/blob.java";
  const Result first = tool({"seal", "--format", "java", "--out", blob_file},
                            "the good password");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string good = read_file(blob_file);
  ASSERT_GT(good.size(), 100u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t password_size;
    const char* error;
  };
  const Case cases[] = {
      {"java over the old file",
       {"--format", "java", "--out", blob_file},
       6000,
       "No space left on device"},
      {"raw into a new file",
       {"--format", "raw", "--out", small + "/new.bin"},
       5000,
       "No space left on device"},
      {"read-only",
       {"--format", "java", "--out", blob_file},
       10,
       "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.error) == "Read-only file system") {
      ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                      "size=8k"),
                0)
          << std::strerror(errno);
    }
    std::vector<std::string> args = {
        "seal", "--in", write("password", std::string(c.password_size, 'p'))};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = tool(args);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(read_file(blob_file), good);
    EXPECT_EQ(listing(small), std::vector<std::string>{"blob.java"});
  }
}

// --out that names an input (by its path, another name or a link, or the file
// on standard input) is refused before anything is read: the invalid key
// file would otherwise give exit 3.
TEST_F(SealToolTest, OutNeverNamesAnInput) {
  const std::string password = write("pw", "the password\n");
  const std::string bad_key = write("bad.key", "not a key\n");
  const std::string key = write("app.key", std::string(32, 'b'));
  ASSERT_EQ(link(password.c_str(), path("pw.link").c_str()), 0);
  ASSERT_EQ(link(key.c_str(), path("app.key.link").c_str()), 0);
  ASSERT_EQ(symlink(password.c_str(), path("pw.symlink").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input_name;
  };
  const Case cases[] = {
      {"--in, same path", {"--in", "@pw", "--out", "@pw"}, "--in"},
      {"--in, a hard link", {"--in", "@pw", "--out", "@pw.link"}, "--in"},
      {"--in, a symbolic link",
       {"--in", "@pw", "--out", "@pw.symlink"},
       "--in"},
      {"--key-file, same path, unread",
       {"--key-file", "@bad.key", "--out", "@bad.key"},
       "--key-file"},
      {"--key-file, a hard link",
       {"--key-file", "@app.key", "--out", "@app.key.link"},
       "--key-file"},
      {"standard input", {"--out", "@.stdin"}, "standard input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"seal"};
    for (std::string a : c.args)
      args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
    const Result r = tool(args, "typed");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("it would be overwritten"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.input_name), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(password), "the password\n");
    EXPECT_EQ(read_file(bad_key), "not a key\n");
    EXPECT_EQ(read_file(key), std::string(32, 'b'));
    EXPECT_EQ(read_file(path(".stdin")), "typed");
  }
}

// "-" is standard input for --in and standard output for --out.
TEST_F(SealToolTest, DashIsTheStandardStream) {
  const Result sealed = tool({"seal", "--in", "-", "--out", "-"}, "secret\n");
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  std::string opened;
  ASSERT_TRUE(library_opens(parse_blob(sealed.out, "hex"), opened));
  EXPECT_EQ(opened, "secret");
  const Result verified = tool({"verify", "--in", "-", "--show"}, sealed.out);
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out.substr(verified.out.find('\n') + 1), "secret\n");
}

// --out naming one of the tool's descriptors is written through it, as "-"
// is: a ">>" log keeps its lines, a shell group keeps what comes before and
// after the blob. A descriptor that is not open, or open for reading only,
// is exit 4 and changes nothing.
TEST_F(SealToolTest, OutNamingADescriptorWritesThroughIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/stdout", ">>log"},
      {"/dev/stderr", "2>>log"},
      {"/dev/fd/1", ">>log"},
      {"/dev/fd/5", "5>>log"},
  };
  for (const auto& [out, redirect] : cases)
    expect_written_through(out, redirect);

  const Result group = shell(
      "{ echo header; \"$@\" --out /dev/stdout; echo footer; } >out", "pw\n");
  ASSERT_EQ(group.exit_code, 0) << group.err;
  const std::string out = read_file(path("out"));
  ASSERT_EQ(out.size(), 7 + 65 + 7) << out;
  EXPECT_EQ(out.substr(0, 7), "header\n");
  EXPECT_EQ(out.substr(7 + 65), "footer\n");
  std::string opened;
  ASSERT_TRUE(library_opens(parse_blob(out.substr(7, 65), "hex"), opened));
  EXPECT_EQ(opened, "pw");

  struct Refused {
    const char* script;
    const char* message;
  };
  const Refused refused[] = {
      {"exec \"$@\" --out /dev/fd/9 9>&-",
       "'/dev/fd/9': descriptor 9 is not open"},
      {"exec \"$@\" --out /dev/fd/5 5<log",
       "'/dev/fd/5': descriptor 5 is not open for writing"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.script);
    write("log", "line 1\n");
    const std::vector<std::string> before = listing(dir_);
    const Result r = shell(c.script, "pw\n");
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("log")), "line 1\n");
    EXPECT_EQ(listing(dir_), before);
  }
}

// /proc's names of the tool's descriptors are written through them too.
TEST_F(SealToolKernelTest, ProcNamesOfADescriptorWriteThroughIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"/proc/self/fd/1", ">>log"},
      {"/proc/thread-self/fd/5", "5>>log"},
      {"/proc/$$/fd/1", ">>log"},
      {"/proc/self/task/$$/fd/1", ">>log"},
  };
  for (const auto& [out, redirect] : cases)
    expect_written_through(out, redirect);

  write("log", "line 1\n");
  const Result closed = shell("exec \"$@\" --out /proc/self/fd/9 9>&-", "pw\n");
  EXPECT_EQ(closed.exit_code, 4) << closed.err;
  EXPECT_NE(closed.err.find("descriptor 9 is not open"), std::string::npos)
      << closed.err;
  EXPECT_EQ(read_file(path("log")), "line 1\n");
}

// Any other name that reaches a file the tool has open (another spelling of
// a /proc link, a link to /dev/stdout, the file's own name) would replace
// the file under the writer: refused (exit 2), the file and the link as
// they were.
TEST_F(SealToolKernelTest, OtherNamesOfAnOpenFileAreRefused) {
  link_to("/dev/stdout", "to-stdout");
  struct Case {
    const char* out;
    const char* message;
  };
  const Case cases[] = {
      {"/proc/self/fd//1", "reaches an open file through a /proc link"},
      {"/proc/self/fd/../fd/1", "reaches an open file through a /proc link"},
      {"to-stdout", "reaches an open file through a /proc link"},
      {"log", "'log' is the file open on descriptor 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    write("log", "line 1\nline 2\n");
    const Result r =
        shell("exec \"$@\" --out " + std::string(c.out) + " >>log", "pw\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // A kernel before 5.6 cannot tell a /proc link; the open file is found.
    EXPECT_TRUE(r.err.find(c.message) != std::string::npos ||
                r.err.find("is the file open on descriptor 1") !=
                    std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(path("log")), "line 1\nline 2\n");
    EXPECT_EQ(link_target("to-stdout"), "/dev/stdout");
  }
}

// A symbolic link stays one: the file it leads to is replaced whole, keeps
// its permissions, and no temporary file is left in either folder. Links
// are read by the kernel from their own folder, whatever the tool's.
TEST_F(SealToolKernelTest, SymlinkStaysALinkToTheReplacedFile) {
  std::filesystem::create_directory(path("files"));
  std::filesystem::create_directory(path("links"));
  const std::string real = path("files/real");
  struct Case {
    const char* name;
    std::string link, target;
  };
  const Case cases[] = {
      {"absolute", "links/absolute", real},
      {"relative, from another folder", "links/relative", "../files/real"},
      {"a link to a link", "links/chain", "relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_to(c.target, c.link);
    write("files/real", "the old blob\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const std::vector<std::string> links = listing(path("links"));
    const Result r = tool({"seal", "--out", path(c.link)}, "pw\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(link_target(c.link), c.target);
    std::string opened;
    ASSERT_TRUE(library_opens(parse_blob(read_file(real), "hex"), opened));
    EXPECT_EQ(opened, "pw");
    struct stat st {};
    ASSERT_EQ(lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(path("files")), std::vector<std::string>{"real"});
    EXPECT_EQ(listing(path("links")), links);
  }

  // A link to a device: the device is written, and stays one.
  link_to("/dev/null", "links/null");
  const Result null = tool({"seal", "--out", path("links/null")}, "pw\n");
  EXPECT_EQ(null.exit_code, 0) << null.err;
  EXPECT_EQ(link_target("links/null"), "/dev/null");
}

// A dangling link is refused (exit 4): the file it names is not created
// through it, and the link stays as it was.
TEST_F(SealToolKernelTest, DanglingSymlinkIsRefused) {
  std::filesystem::create_directory(path("files"));
  std::filesystem::create_directory(path("links"));
  const std::pair<const char*, std::string> cases[] = {
      {"links/relative", "../files/none"},
      {"links/absolute", path("files/none")},
  };
  for (const auto& [link, target] : cases) link_to(target, link);
  for (const auto& [link, target] : cases) {
    SCOPED_TRACE(link);
    const Result r = tool({"seal", "--out", path(link)}, "pw\n");
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("a symbolic link to nothing (dangling)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(link_target(link), target);
    EXPECT_EQ(listing(path("files")), std::vector<std::string>{});
    EXPECT_EQ(listing(path("links")),
              (std::vector<std::string>{"absolute", "relative"}));
  }
}

// With fs.protected_symlinks, the kernel follows a link in a sticky,
// world-writable folder only for the link's owner or the folder's: root
// following another user's link there gets EACCES, and so must the tool,
// leaving the file the link names as it was.
TEST_F(SealToolKernelTest, ProtectedSymlinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to give a link away)";
  // Without systemd (the test VMs, some containers) the protection is off:
  // it is turned on for this case, which only makes the kernel stricter, and
  // put back after.
  const char* const sysctl = "/proc/sys/fs/protected_symlinks";
  struct Protection {
    const char* file;
    std::string old;
    ~Protection() {
      if (!old.empty() && old != "1\n") std::ofstream(file) << old;
    }
  } protection{sysctl, read_file(sysctl)};
  if (protection.old != "1\n") std::ofstream(sysctl) << "1\n";
  if (read_file(sysctl) != "1\n")
    GTEST_SKIP() << "fs.protected_symlinks cannot be turned on here";
  const std::string sticky = path("sticky");
  std::filesystem::create_directory(sticky);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const std::string real = write("real", "the old blob\n");
  link_to(real, "sticky/link");
  const std::string link = path("sticky/link");
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << std::strerror(errno);
  // The kernel's own refusal first, as `echo x > link` meets it.
  const int fd = open(link.c_str(), O_WRONLY);
  ASSERT_LT(fd, 0) << "the kernel follows the link";
  ASSERT_EQ(errno, EACCES) << std::strerror(errno);

  const Result r = tool({"seal", "--out", link}, "pw\n");
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("does not follow this symbolic link"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(real), "the old blob\n");
  EXPECT_EQ(link_target("sticky/link"), real);
  EXPECT_EQ(listing(sticky), std::vector<std::string>{"link"});
}

// A pipe in a folder others can write, swapped for a link to a file or a
// terminal while the tool waits for the password: the blob still goes into
// the pipe the tool opened, and nothing through the link.
TEST_F(SealToolTest, PipeSwappedForALinkIsNotFollowed) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char terminal[64] = {};
  ASSERT_EQ(ttyname_r(slave, terminal, sizeof terminal), 0);
  for (const std::string& victim : {path("victim"), std::string(terminal)}) {
    SCOPED_TRACE(victim);
    write("victim", "untouched\n");
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    PipedTool t = start_piped({"seal", "--out", fifo});
    ASSERT_GT(t.pid, 0);
    // Once the tool reads its password, it has opened --out.
    ASSERT_EQ(::write(t.to_tool, "pw\n", 3), 3);
    wait_until_read(t);
    const std::string swap = path("swap");
    ASSERT_EQ(symlink(victim.c_str(), swap.c_str()), 0);
    ASSERT_EQ(rename(swap.c_str(), fifo.c_str()), 0);
    EXPECT_EQ(finish(t), 0);
    char blob[128] = {};
    const ssize_t n = read(reader, blob, sizeof blob);
    close(reader);
    ASSERT_EQ(n, 65);
    std::string opened;
    ASSERT_TRUE(
        library_opens(parse_blob(std::string(blob, 65), "hex"), opened));
    EXPECT_EQ(opened, "pw");
    EXPECT_EQ(read_file(path("victim")), "untouched\n");
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(read(master, blob, sizeof blob), 0) << "the terminal got bytes";
    fcntl(master, F_SETFL, flags);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
  }
  close(master);
  close(slave);
}

// A replaced file keeps its permission bits and loses setuid, setgid and
// sticky; a file of another user (here nobody's, the tool run as root) is
// refused and stays as it was.
TEST_F(SealToolTest, ReplacedFileKeepsOnlyItsPermissionBits) {
  write("blob", "old\n");
  ASSERT_EQ(chmod(path("blob").c_str(), 06777), 0);
  struct stat before {};
  ASSERT_EQ(stat(path("blob").c_str(), &before), 0);
  const Result r = tool({"seal", "--out", path("blob")}, "pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(stat(path("blob").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0777);

  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give a file to another user (nobody)";
  }
  ASSERT_EQ(chown(path("blob").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("blob").c_str(), 06777), 0);
  const std::string old = read_file(path("blob"));
  const Result refused = tool({"seal", "--out", path("blob")}, "pw\n");
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_NE(refused.err.find("owned by user 65534"), std::string::npos)
      << refused.err;
  ASSERT_EQ(stat(path("blob").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 06777u);
  EXPECT_EQ(read_file(path("blob")), old);
}

// Over the file size limit (ulimit -f: 512 bytes, less than the blob of a
// long password) the tool does not die of SIGXFSZ: it says why, exits 4 and
// leaves the old file and no other. The kernel enforces the limit; qemu-user
// does not pass it on.
TEST_F(SealToolKernelTest, FileSizeLimitIsAnError) {
  std::filesystem::create_directory(path("out"));
  write("out/blob", "old\n");
  const Result r =
      shell("ulimit -f 1; exec \"$@\" --out out/blob", std::string(1000, 'p'));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path("out/blob")), "old\n");
  EXPECT_EQ(listing(path("out")), std::vector<std::string>{"blob"});
}

// A reader that has gone: no death by SIGPIPE (exit 141), but exit 4.
TEST_F(SealToolKernelTest, ClosedPipeIsAnError) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  PipedTool t = start_piped({"seal", "--out", "-"}, 0, ends[1]);
  close(ends[1]);
  ASSERT_GT(t.pid, 0);
  ASSERT_EQ(::write(t.to_tool, "pw\n", 3), 3);
  EXPECT_EQ(finish(t), 4);
}

}  // namespace
}  // namespace seal_test
