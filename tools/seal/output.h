// Where the blob goes (--out): resolved and opened in one step before the
// password is read, then written through what was opened.
//
// - "" or "-", and a name of one of the process's descriptors (/dev/stdout,
//   /dev/fd/N, /proc/self/fd/N, ...): written through that descriptor.
// - A device or a pipe: opened once, without following a link put in its
//   place (O_NOFOLLOW; a symbolic link given as --out is followed by the
//   kernel, with its own checks), with O_NONBLOCK so that the open itself
//   never waits, then classified by fstat of the opened descriptor and
//   written through it. A pipe without a reader is opened again, still
//   without following a link, and must then be a pipe (the open waits for a
//   reader).
// - A regular file or a new one: replaced whole or not at all by a file
//   written beside it (unnamed with O_TMPFILE where there is one, else a
//   hidden temporary name) and renamed over it once complete. The new file
//   keeps at most the old one's permission bits (mode & 0777), never
//   setuid, setgid or sticky; a file owned by another user is refused.
#ifndef ROOTCHECKER_TOOLS_SEAL_OUTPUT_H_
#define ROOTCHECKER_TOOLS_SEAL_OUTPUT_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace seal {

struct Output {
  enum class Kind {
    kDescriptor,  // `fd` is one of the process's descriptors (not owned)
    kInPlace,     // `fd` is the device or pipe, opened here (owned)
    kReplace,     // `base` in `folder` is replaced
  };
  Kind kind = Kind::kDescriptor;
  std::string name = "standard output";  // for messages
  int fd = STDOUT_FILENO;
  int folder = -1;  // kReplace: the folder, opened only to name files in it
  std::string folder_name, base;
  mode_t mode = 0;        // kReplace: the new file's permissions
  bool replaces = false;  // kReplace: a file is there now

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();
};

// Opens --out into `out` (a new record). Fails with kFileError (cannot open,
// a directory, another user's file, ...) or kUsageError (another name of a
// file the process has open on a descriptor).
void open_output(const std::string& out_file, Output& out);

// Writes `text` through what open_output opened.
void write_output(const Output& out, const std::string& text);

// All of `data` to `fd`; fails with kFileError naming `name`.
void write_fd(int fd, const std::string& name, const void* data, size_t size);

// --out must not be one of the inputs: the same path, or the same file
// (device and inode) under another name or through a link. `in_file` is ""
// for standard input.
void refuse_output_over_inputs(const std::string& out_file,
                               const std::string& in_file,
                               const std::string& key_file);

}  // namespace seal

#endif  // ROOTCHECKER_TOOLS_SEAL_OUTPUT_H_
