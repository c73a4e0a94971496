// What the process does about signals and core dumps while it holds a key
// and a password: no core dump at all, and on every signal whose default
// action ends the process, the terminal's echo back and no temporary file
// left before it dies of that signal.
#ifndef ROOTCHECKER_TOOLS_SEAL_PROCESS_H_
#define ROOTCHECKER_TOOLS_SEAL_PROCESS_H_

#include <signal.h>
#include <termios.h>

namespace seal {

// No core file from here on, whatever ends the process: RLIMIT_CORE 0 (soft
// and hard) and, on Linux, not dumpable. Fails (kFileError) if it cannot.
void forbid_core_dumps();

// Handles every signal whose default action ends the process (but those
// ignored by whoever started it, as nohup does). SIGPIPE and SIGXFSZ are
// ignored instead, so that write(2) fails with EPIPE or EFBIG and the tool
// says so and exits 4.
void handle_fatal_signals();

// Stops and continues at the password prompt: on SIGTSTP (Ctrl-Z) the
// terminal is put back as it was and the tool stops; on SIGCONT, echo goes
// off again (a shell such as bash turns it back on while the job is
// stopped) and the prompt is written again, since the terminal dropped what
// was typed before the stop.
void handle_stop_signals();

// What the handlers undo (`saved`) and set again on SIGCONT (`quiet`, and
// `prompt`, a string that outlives the record). Set with the signals blocked
// or in an order in which the handlers never see a half-set record.
void remember_terminal(int fd, const termios& saved, const termios& quiet,
                       const char* prompt);
void forget_terminal();
// `name` relative to the folder `folder`; at most NAME_MAX bytes.
void remember_temp_file(int folder, const char* name);
void forget_temp_file();

// Holds every handled signal back for its lifetime.
class FatalSignalsBlocked {
 public:
  FatalSignalsBlocked();
  ~FatalSignalsBlocked();
  FatalSignalsBlocked(const FatalSignalsBlocked&) = delete;
  FatalSignalsBlocked& operator=(const FatalSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace seal

#endif  // ROOTCHECKER_TOOLS_SEAL_PROCESS_H_
