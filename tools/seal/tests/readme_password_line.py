#!/usr/bin/env python3
"""Runs the README's line that writes secrets/password.txt, as it stands
there, on a terminal of its own in sh and in bash: it must prompt, keep what
is typed off the screen, write the file owner-only, and leave the terminal's
echo on however it ends, Ctrl-C at the prompt included.

A control runs the same checks on the line with its traps taken out (the
line as it was before it had them): Ctrl-C must then leave echo off, or these
checks could not catch a line that does.

    readme_password_line.py README WORKDIR
"""
import os
import pty
import re
import select
import shutil
import signal
import stat
import sys
import termios
import time

PROMPT = b"Password: "


def password_line(text):
    lines = [l.strip() for l in text.splitlines()
             if l.startswith("    (umask 077") and "secrets/password.txt" in l]
    return lines


def on_terminal(shell, line, cwd, typed):
    """Runs `line` in `shell` as the session leader of a new terminal, types
    `typed` once the prompt shows with echo off, reads until every process
    has let go of the terminal; returns (exit status, screen, echo on at the
    end, prompted)."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv(shell, [shell, "-c", line])
    screen = b""
    prompted = False
    deadline = time.monotonic() + 60  # a hang guard, far above any run
    while True:
        if not prompted and PROMPT in screen:
            # The terminal's settings, read through its other side.
            if not termios.tcgetattr(master)[3] & termios.ECHO:
                prompted = True
                os.write(master, typed)
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            screen += b"[killed after a minute]"
            break
        ready, _, _ = select.select([master], [], [], min(left, 0.05))
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: no process holds the terminal any more
            break
        if not data:
            break
        screen += data
    echo = bool(termios.tcgetattr(master)[3] & termios.ECHO)
    os.close(master)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), screen, echo, prompted


def check(shell, line, work):
    """The failures of `line` in `shell`, one string each."""
    failures = []
    app = os.path.join(work, "app")
    secret = "typed pass word $HOME 'q'"
    for name, typed, want_file in (("a password typed", secret.encode() + b"\n", True),
                                   ("Ctrl-C at the prompt", b"\x03", False)):
        what = f"{os.path.basename(shell)}: {name}"
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(app)
        status, screen, echo, prompted = on_terminal(shell, line, app, typed)
        shown = screen.decode(errors="replace")
        if not prompted:
            failures.append(f"{what}: no prompt {PROMPT!r} with echo off: {shown!r}")
            continue
        if not echo:
            failures.append(f"{what}: the terminal's echo is left off")
        if secret.encode() in screen:
            failures.append(f"{what}: the password shows on the screen: {shown!r}")
        path = os.path.join(app, "secrets", "password.txt")
        if want_file:
            if status != 0:
                failures.append(f"{what}: exits {status}: {shown!r}")
            elif not os.path.exists(path):
                failures.append(f"{what}: no secrets/password.txt")
            else:
                if open(path, "rb").read() != secret.encode() + b"\n":
                    failures.append(f"{what}: secrets/password.txt does not hold what was typed")
                mode = stat.S_IMODE(os.stat(path).st_mode)
                if mode != 0o600:
                    failures.append(f"{what}: secrets/password.txt has mode {mode:o}, want 600")
        elif os.path.exists(path):
            failures.append(f"{what}: secrets/password.txt was written")
        if not failures or not failures[-1].startswith(what):
            print(f"ok: {what}: prompted, echo on at the end, exit {status}")
    return failures


def main():
    readme, work = sys.argv[1], os.path.abspath(sys.argv[2])
    lines = password_line(open(readme, encoding="utf-8").read())
    if len(lines) != 1:
        print(f"FAIL: README: {len(lines)} lines that write secrets/password.txt, want 1")
        return 1
    line = lines[0]
    print(line)
    shells = [s for s in ("/bin/sh", "/bin/bash") if os.path.exists(s)]
    failures = []
    for shell in shells:
        failures += check(shell, line, work)
    for f in failures:
        print("FAIL: " + f)

    # The control: no traps, echo put back only by the line's own stty.
    control, n = re.subn(r"trap '[^']*' [A-Z ]+; ", "", line)
    control = control.replace("IFS= read -r pw;", "IFS= read -r pw; stty echo;")
    if n == 0:
        print("FAIL: control: the line has no trap to take out; update the control")
        failures.append("control")
    else:
        print("control: " + control)
        caught = check(shells[-1], control, os.path.join(work, "control"))
        if any("echo is left off" in f for f in caught):
            print("ok: control: without its traps, Ctrl-C leaves echo off, and it is caught")
        else:
            print("FAIL: control: the line without its traps passes")
            failures.append("control")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
