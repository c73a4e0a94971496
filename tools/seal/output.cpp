#include "tools/seal/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/seal/process.h"
#include "tools/seal/tool.h"

#if SEAL_LINUX
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace seal {

namespace {

// A decimal number as /proc spells descriptors and ids (no sign, no leading
// zero), or -1.
int parse_number(const std::string& text) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0'))
    return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The descriptor that `path` names in this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N and the like), or -1 for any other path. Taken by name, as
// shells and awk take /dev/stdout, so that the open file is written through
// its descriptor and never looked up as a file.
int named_descriptor(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string pid = std::to_string(getpid());
  std::vector<std::string> folders = {"/dev/fd/", "/proc/self/fd/",
                                      "/proc/thread-self/fd/",
                                      "/proc/" + pid + "/fd/"};
#if SEAL_LINUX
  // Task folders are Linux's alone.
  const std::string tid = std::to_string(gettid());
  folders.push_back("/proc/self/task/" + tid + "/fd/");
  folders.push_back("/proc/" + pid + "/task/" + tid + "/fd/");
#endif
  for (const std::string& folder : folders) {
    if (path.size() > folder.size() &&
        path.compare(0, folder.size(), folder) == 0)
      return parse_number(path.substr(folder.size()));
  }
  return -1;
}

// A descriptor of this process other than `except` that has the regular file
// `file` open, or -1.
int descriptor_holding(const struct stat& file, int except) {
  std::vector<int> fds;
#if SEAL_LINUX
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      const int fd = parse_number(entry->d_name);
      if (fd >= 0 && fd != dirfd(folder)) fds.push_back(fd);
    }
    closedir(folder);
  } else {
    for (int fd = 0; fd < 1024; ++fd) fds.push_back(fd);
  }
#else
  // No portable list of the open descriptors (a BSD's /dev/fd may show only
  // 0 to 2): every number up to the limit, bounded.
  const long open_max = sysconf(_SC_OPEN_MAX);
  const int limit = open_max < 1024    ? 1024
                    : open_max > 65536 ? 65536
                                       : static_cast<int>(open_max);
  for (int fd = 0; fd < limit; ++fd) fds.push_back(fd);
#endif
  for (const int fd : fds) {
    struct stat st {};
    if (fd != except && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      return fd;
    }
  }
  return -1;
}

// True when the kernel reaches `base` in `folder` only through one of /proc's
// links to an open file (/proc/PID/fd/N and the like): such a link names no
// file that could be replaced. A kernel older than 5.6 cannot say (false).
bool through_proc_link(int folder, const std::string& base) {
#if SEAL_LINUX && defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, folder, base.c_str(), &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  return errno == ELOOP;
#else
  (void)folder;
  (void)base;
  return false;
#endif
}

#if SEAL_LINUX
// The kernel's own name for what `fd` has open (an absolute path), or "".
std::string kernel_name(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string name(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), name.data(), name.size());
  if (n <= 0 || static_cast<size_t>(n) >= name.size() || name[0] != '/')
    return {};
  name.resize(static_cast<size_t>(n));
  return name;
}
#else
// The link's target with every link resolved (an absolute path), or "". By
// name, not by descriptor: the caller checks that it is still the same file.
std::string kernel_name(const std::string& path) {
  char* const resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string name = resolved[0] == '/' ? resolved : "";
  free(resolved);
  return name;
}
#endif

// A folder opened only to name files in it. O_PATH needs no read permission
// on the folder; POSIX's O_SEARCH neither; a plain open needs it.
#if SEAL_LINUX
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kFolderFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Splits `path` into its folder (as given, "." for none) and last name ("."
// for a path that ends in '/').
void split_path(const std::string& path, std::string& folder,
                std::string& base) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) base = ".";
}

void open_folder(Output& out, const std::string& folder) {
  out.folder_name = folder;
  out.folder = open(folder.c_str(), kFolderFlags);
  if (out.folder < 0) {
    fail(kFileError, out.name + ": cannot create a temporary file in '" +
                         folder + "': " + std::strerror(errno));
  }
}

// What an open with O_NOFOLLOW says of a symbolic link: ELOOP (Linux, macOS,
// POSIX), EMLINK (FreeBSD), EFTYPE (NetBSD).
bool is_link_refusal(int error) {
#ifdef EFTYPE
  if (error == EFTYPE) return true;
#endif
  return error == ELOOP || error == EMLINK;
}

std::string user_name(uid_t uid) {
  const passwd* const entry = getpwuid(uid);
  const std::string number = "user " + std::to_string(uid);
  return entry != nullptr && entry->pw_name != nullptr
             ? number + " (" + entry->pw_name + ")"
             : number;
}

// The regular file `st` (in `out.folder` as `out.base`) is to be replaced.
void replace_file(const std::string& out_file, Output& out,
                  const struct stat& st) {
  // The new file would be this user's: replacing another user's file hands
  // its name to this one (as root, a root-owned file where a user expects
  // theirs).
  if (st.st_uid != geteuid()) {
    fail(kFileError, out.name + ": owned by " + user_name(st.st_uid) +
                         ", not by this process's " + user_name(geteuid()) +
                         "; not replaced (remove it first, or write "
                         "elsewhere)");
  }
  const int holder = descriptor_holding(st, out.folder);
  if (holder >= 0) {
    const std::string fd = std::to_string(holder);
    fail(kUsageError,
         "--out '" + out_file + "' is the file open on descriptor " + fd +
             "; replacing it would lose what is written through that "
             "descriptor (--out /dev/fd/" +
             fd + " writes through it)");
  }
  out.kind = Output::Kind::kReplace;
  out.replaces = true;
  // The permission bits only: setuid, setgid and sticky never pass to a blob.
  out.mode = st.st_mode & 0777;
}

// A symbolic link whose file is regular: it is replaced under the kernel's
// own name for it, so the link stays a link. Fails with the kernel's reason
// when the link cannot be followed; returns false when it leads to something
// other than a regular file.
bool replace_through_link(const std::string& out_file, Output& out) {
  struct stat st {};
#if SEAL_LINUX
  const int target = openat(out.folder, out.base.c_str(), O_PATH | O_CLOEXEC);
  if (target < 0) {
#else
  // Without O_PATH an open could block on a FIFO or act on a device: the
  // kernel follows the link for a stat instead.
  if (fstatat(out.folder, out.base.c_str(), &st, 0) != 0) {
#endif
    const int error = errno;
    if (error == ENOENT) {
      fail(kFileError, out.name +
                           ": a symbolic link to nothing (dangling); no file "
                           "is created through a link");
    }
    if (error == EACCES) {
      fail(kFileError, out.name +
                           ": the kernel does not follow this symbolic link "
                           "for this process (fs.protected_symlinks?): " +
                           std::strerror(error));
    }
    fail(kFileError, out.name + ": cannot follow the symbolic link: " +
                         std::strerror(error));
  }
#if SEAL_LINUX
  // Closed before the descriptors are searched for the file (replace_file).
  const bool stated = fstat(target, &st) == 0;
  const int stat_error = errno;
  const std::string name =
      stated && S_ISREG(st.st_mode) ? kernel_name(target) : std::string();
  close(target);
  if (!stated)
    fail(kFileError, out.name + ": cannot stat: " + std::strerror(stat_error));
  if (!S_ISREG(st.st_mode)) return false;
#else
  if (!S_ISREG(st.st_mode)) return false;
  const std::string name = kernel_name(out_file);
#endif
  std::string folder, base;
  split_path(name, folder, base);
  close(out.folder);
  out.folder = -1;
  if (!name.empty()) open_folder(out, folder);
  struct stat now {};
  if (name.empty() ||
      fstatat(out.folder, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    fail(kFileError, out.name +
                         ": the kernel gives no name by which the file the "
                         "link leads to could be replaced");
  }
  out.base = base;
  replace_file(out_file, out, now);
  return true;
}

// Opens `base` in `folder` for writing without waiting: O_NONBLOCK, so that
// neither a pipe without a reader nor a device waiting for a line blocks the
// open, and O_NOCTTY, so that a terminal does not become the tool's. A pipe
// without a reader (ENXIO) is opened again, waiting for one; what that open
// gives must be a pipe. -1 with errno on failure.
int open_for_writing(const Output& out, bool follow) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = openat(out.folder, out.base.c_str(), flags | O_NONBLOCK);
  if (fd >= 0 || errno != ENXIO) return fd;
  struct stat st {};
  if (fstatat(out.folder, out.base.c_str(), &st,
              follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    errno = ENXIO;
    return -1;
  }
  do {
    fd = openat(out.folder, out.base.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISFIFO(opened.st_mode)) {
    close(fd);
    fail(kFileError, out.name + ": was a pipe, and is no longer one");
  }
  return fd;
}

// Takes what open_for_writing opened: a device or a pipe is written through
// `fd`; a regular file is replaced, never written through.
void take_opened(const std::string& out_file, Output& out, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    fail(kFileError, out.name + ": cannot stat: " + std::strerror(error));
  }
  if (S_ISREG(st.st_mode)) {
    close(fd);
    replace_file(out_file, out, st);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    fail(kFileError, out.name + ": is a directory");
  }
  // Writes wait for the reader or the device as a plain open's would.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    fail(kFileError,
         out.name + ": cannot set blocking writes: " + std::strerror(error));
  }
  out.kind = Output::Kind::kInPlace;
  out.fd = fd;
}

void open_named_descriptor(Output& out, int named) {
  const int flags = fcntl(named, F_GETFL);
  if (flags < 0) {
    fail(kFileError,
         out.name + ": descriptor " + std::to_string(named) + " is not open");
  }
#if SEAL_LINUX
  const bool read_only =
      (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0;
#else
  const bool read_only = (flags & O_ACCMODE) == O_RDONLY;
#endif
  if (read_only) {
    fail(kFileError, out.name + ": descriptor " + std::to_string(named) +
                         " is not open for writing");
  }
  out.fd = named;
}

// Six random letters and digits for a temporary file's name.
std::string random_suffix() {
  const char kDigits[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[6] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    fail(kCryptoFailure, "OpenSSL's random generator failed");
  std::string out;
  for (const uint8_t b : bytes) out += kDigits[b % (sizeof kDigits - 1)];
  return out;
}

// The new file: unnamed until it is complete where the system has
// O_TMPFILE, else under a hidden name that the signal handler knows.
struct TempFile {
  int folder = -1;
  std::string name;  // "" while unnamed
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) close(fd);
    if (!name.empty()) {
      unlinkat(folder, name.c_str(), 0);
      forget_temp_file();
    }
  }
};

[[noreturn]] void fail_temp(const Output& out, const std::string& why) {
  fail(kFileError, out.name + ": cannot create a temporary file in '" +
                       out.folder_name + "': " + why);
}

// The name stays within NAME_MAX however long the target's name is.
std::string temp_name(const Output& out) {
  return "." + out.base.substr(0, NAME_MAX - 32) + ".rootchecker-seal-" +
         random_suffix();
}

void create_temp_file(const Output& out, TempFile& temp) {
  temp.folder = out.folder;
#if SEAL_LINUX && defined(O_TMPFILE)
  temp.fd = openat(out.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (temp.fd >= 0) return;
  // A file system or a kernel without O_TMPFILE: a named file instead.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    fail_temp(out, std::strerror(errno));
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temp_name(out);
    // Created and remembered with the signals held back, so that the
    // handler knows of every file it must remove, and of no other.
    FatalSignalsBlocked blocked;
    const int fd =
        openat(out.folder, name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.name = name;
      temp.fd = fd;
      remember_temp_file(out.folder, name.c_str());
      return;
    }
    if (errno != EEXIST) fail_temp(out, std::strerror(errno));
  }
  fail_temp(out, "100 names taken");
}

#if SEAL_LINUX && defined(O_TMPFILE)
// Gives the unnamed file a name in its folder: by its descriptor where the
// kernel allows it (AT_EMPTY_PATH), else through /proc.
int link_unnamed(const TempFile& temp, const std::string& name) {
  if (linkat(temp.fd, "", temp.folder, name.c_str(), AT_EMPTY_PATH) == 0)
    return 0;
  const std::string self = "/proc/self/fd/" + std::to_string(temp.fd);
  return linkat(AT_FDCWD, self.c_str(), temp.folder, name.c_str(),
                AT_SYMLINK_FOLLOW);
}
#endif

// Puts the complete file in place of `out.base`. With the signals held back,
// so that a signal never finds a name it does not know of.
void put_in_place(const Output& out, TempFile& temp) {
  FatalSignalsBlocked blocked;
#if SEAL_LINUX && defined(O_TMPFILE)
  if (temp.name.empty()) {
    for (int attempt = 0; temp.name.empty(); ++attempt) {
      const std::string name = temp_name(out);
      if (link_unnamed(temp, name) == 0) {
        temp.name = name;
        remember_temp_file(out.folder, name.c_str());
      } else if (errno != EEXIST || attempt == 99) {
        fail(kFileError,
             out.name + ": cannot name the new file: " + std::strerror(errno));
      }
    }
  }
#endif
  if (renameat(out.folder, temp.name.c_str(), out.folder, out.base.c_str()) !=
      0) {
    fail(kFileError, out.name + ": cannot replace: " + std::strerror(errno));
  }
  temp.name.clear();
  forget_temp_file();
}

std::string write_error(int error) {
  std::string message = std::strerror(error);
  if (error == EPIPE) message += " (the reader of the pipe has gone)";
  if (error == EFBIG) message += " (over the file size limit: ulimit -f?)";
  return message;
}

}  // namespace

Output::~Output() {
  if (folder >= 0) close(folder);
  if (kind == Kind::kInPlace && fd >= 0) close(fd);
}

namespace {

void open_output_unchecked(const std::string& out_file, Output& out) {
  if (out_file.empty() || out_file == "-") return;
  out.name = "output file '" + out_file + "'";
  const int named = named_descriptor(out_file);
  if (named >= 0) {
    open_named_descriptor(out, named);
    return;
  }

  std::string folder;
  split_path(out_file, folder, out.base);
  open_folder(out, folder);
  int fd = open_for_writing(out, false);
  if (fd >= 0) {
    take_opened(out_file, out, fd);
    return;
  }
  const int error = errno;
  struct stat st {};
  const bool exists =
      fstatat(out.folder, out.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (error == ENOENT && !exists) {
    // A new file, under the umask.
    const mode_t mask = umask(0);
    umask(mask);
    out.kind = Output::Kind::kReplace;
    out.mode = 0666 & ~mask;
    return;
  }
  if (error == EISDIR) fail(kFileError, out.name + ": is a directory");
  if (is_link_refusal(error) && exists && S_ISLNK(st.st_mode)) {
    if (through_proc_link(out.folder, out.base)) {
      fail(kUsageError, "--out '" + out_file +
                            "' reaches an open file through a /proc link, "
                            "not a file name that can be replaced; "
                            "/dev/fd/N writes through this process's "
                            "descriptor N");
    }
    // The link given as --out is the user's: the kernel follows it.
    fd = open_for_writing(out, true);
    if (fd >= 0) {
      struct stat target {};
      if (fstat(fd, &target) == 0 && !S_ISREG(target.st_mode)) {
        take_opened(out_file, out, fd);
        return;
      }
      close(fd);
    }
    const int link_error = errno;
    if (link_error == EISDIR) fail(kFileError, out.name + ": is a directory");
    if (replace_through_link(out_file, out)) return;
    fail(kFileError, out.name + ": cannot open: " + std::strerror(link_error));
  }
  // A regular file this process may not open for writing (read-only, say)
  // is still replaced: the folder is what is written.
  if (exists && S_ISREG(st.st_mode)) {
    replace_file(out_file, out, st);
    return;
  }
  fail(kFileError, out.name + ": cannot open: " + std::strerror(error));
}

}  // namespace

void open_output(const std::string& out_file, Output& out) {
  open_output_unchecked(out_file, out);
  // A file is written beside the one it replaces: a folder the user cannot
  // write is refused now, before the password is asked for. (Root passes;
  // a rare failure left, such as a full disk, still comes after.)
  if (out.kind == Output::Kind::kReplace &&
      faccessat(out.folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    fail(kFileError, out.name + ": cannot create a file in '" +
                         out.folder_name + "': " + std::strerror(errno));
  }
}

void write_fd(int fd, const std::string& name, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(kFileError,
           name + ": cannot write: " + write_error(n < 0 ? errno : ENOSPC));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_output(const Output& out, const std::string& text) {
  if (out.kind != Output::Kind::kReplace) {
    write_fd(out.fd, out.name, text.data(), text.size());
    return;
  }
  TempFile temp;
  create_temp_file(out, temp);
  if (fchmod(temp.fd, out.mode) != 0)
    fail(kFileError,
         out.name + ": cannot set permissions: " + std::strerror(errno));
  write_fd(temp.fd, out.name, text.data(), text.size());
  if (fsync(temp.fd) != 0)
    fail(kFileError, out.name + ": cannot write: " + write_error(errno));
  put_in_place(out, temp);
  const int fd = temp.fd;
  temp.fd = -1;
  close(fd);
  // The rename itself reaches the disk with the folder.
  const int folder_fd =
      openat(out.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
}

void refuse_output_over_inputs(const std::string& out_file,
                               const std::string& in_file,
                               const std::string& key_file) {
  if (out_file.empty() || out_file == "-") return;
  struct stat out {};
  const bool out_exists = stat(out_file.c_str(), &out) == 0;
  auto same_file = [&](const struct stat& in) {
    return out_exists && S_ISREG(out.st_mode) && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
  };
  const std::pair<const char*, std::string> inputs[] = {
      {"--in", in_file}, {"--key-file", key_file}};
  for (const auto& [option, path] : inputs) {
    if (path.empty()) continue;
    struct stat in {};
    if (path == out_file || (stat(path.c_str(), &in) == 0 && same_file(in))) {
      fail(kUsageError, "--out '" + out_file + "' is the " + option +
                            " file; it would be overwritten");
    }
  }
  struct stat in {};
  if (in_file.empty() && fstat(STDIN_FILENO, &in) == 0 && same_file(in)) {
    fail(kUsageError, "--out '" + out_file +
                          "' is the file on standard input; it would be "
                          "overwritten");
  }
}

}  // namespace seal
