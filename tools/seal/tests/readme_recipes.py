#!/usr/bin/env python3
"""Runs the sealing recipes of README.md as they stand there, and opens what
they make with the library (nativeDecrypt, in a real JVM) and with
rootchecker-seal verify.

A recipe is the fenced block right after a line `<!-- recipe: NAME -->`:
`openssl` runs in /bin/sh, `java` is saved as Seal.java and run as
`java Seal.java`. Each runs in a folder of its own holding
secrets/app_key.hex and secrets/password.txt, and must write blob.hex and
blob.b64.

With --control, the runner is run on mutated copies of the recipes (the IV
not written first, and the like): each must fail, or the runner could not
catch such a mistake in the README.

With --rule, the three ways to seal (rootchecker-seal reading password.txt,
and both recipes) are held to one rule for what the password is, and to one
rule for the key file, CMake's (cmake/KeyShares.cmake, run with cmake -P),
and to one rule for byte order marks and NUL bytes.

With --route, the README's sealing route runs from a fake app's root that
holds the library as third_party/librootchecker: the key and the password
file made by the README's own lines, the tool configured, built and run as
written there.
"""
import argparse
import base64
import binascii
import hashlib
import os
import pty
import re
import select
import stat
import secrets
import shutil
import subprocess
import sys
import termios
import time

RECIPE = re.compile(r"^<!-- recipe: (\S+) -->\n```\w*\n(.*?)^```$", re.M | re.S)
RECIPES = ("openssl", "java")

# (key, content of password.txt, the password it seals). "build" is the key
# the library was built with; "other" a fresh one, written as a key file may
# be (upper case, whitespace around), that the library must not open.
CASES = [
    ("build", b"correct horse battery staple", None),
    ("build", "grüße 'q' \"dq\" $HOME `id` \\ * -n %s".encode(), None),
    ("build", b"0123456789abcdef", None),  # a whole block of padding
    ("build", b"pw\n", b"pw"),  # as `echo pw > password.txt` writes it
    ("build", b"correct horse battery staple", None),  # a fresh IV again
    ("other", b"sealed under another key", None),
]

# (recipe, what goes wrong, pattern, replacement): each must fail the check.
MUTATIONS = [
    ("openssl", "the ciphertext overwrites the IV ('>' for '>>')",
     r'-iv "\$iv" >> blob\.bin', '-iv "$iv" > blob.bin'),
    ("openssl", "a key from a passphrase (-pass) instead of -K/-iv",
     r'-K "\$key" -iv "\$iv"', '-pbkdf2 -pass "pass:$key"'),
    ("java", "the IV not copied in front of the ciphertext",
     r"^ *System\.arraycopy\(iv, 0, blob, 0, 16\);.*\n", ""),
]


def extract(readme):
    found = {}
    for m in RECIPE.finditer(readme):
        if m.group(1) in found:
            raise SystemExit(f"README: recipe {m.group(1)!r} twice")
        found[m.group(1)] = m.group(2)
    missing = [r for r in RECIPES if r not in found]
    if missing:
        raise SystemExit(f"README: no recipe {missing} (a line <!-- recipe: NAME --> before a fenced block)")
    return found


class Checker:
    def __init__(self, args, work):
        self.a = args
        self.work = work
        self.build_key = open(args.key_file).read().strip()
        self.other_key = secrets.token_hex(16)
        self.failures = []

    def fail(self, what):
        self.failures.append(what)
        print("FAIL: " + what)

    def shell(self, case):
        # The README names sh and bash: the cases take turns.
        shells = ["/bin/sh"] + [s for s in ("bash",) if shutil.which(s)]
        return shells[case % len(shells)]

    def run_recipe(self, name, text, folder, case):
        if name == "openssl":
            command = [self.shell(case), "-c", text]
        else:
            with open(os.path.join(folder, "Seal.java"), "w") as f:
                f.write(text)
            command = [self.a.java, "Seal.java"]
        return subprocess.run(command, cwd=folder, capture_output=True, timeout=300)

    def verify(self, folder, file, fmt):
        return subprocess.run(
            [self.a.seal, "verify", "--key-file", "secrets/app_key.hex", "--show",
             "--format", fmt, "--in", file],
            cwd=folder, capture_output=True, timeout=120)

    def shown_by_verify(self, folder, file="blob.hex", fmt="hex"):
        """verify --show on a blob: its result, and the password it showed
        (None when it did not open)."""
        v = self.verify(folder, file, fmt)
        out = v.stdout.split(b"\n", 1)
        return v, (out[1][:-1] if v.returncode == 0 and len(out) == 2 else None)

    def check(self, name, text, stop_early=False):
        """Runs recipe `name` on every case; returns the blobs for the JVM."""
        opened = []  # (label, blob file, password, key)
        ivs = {}
        for i, (key, content, sealed) in enumerate(CASES):
            if stop_early and self.failures:
                break
            password = content if sealed is None else sealed
            where = f", {os.path.basename(self.shell(i))}" if name == "openssl" else ""
            label = f"{name} #{i} ({key} key, {len(password)}-byte password{where})"
            folder = os.path.join(self.work, f"{name}-{i}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(os.path.join(folder, "secrets"))
            key_hex = self.build_key if key == "build" else self.other_key
            key_text = key_hex + "\n" if key == "build" else "  " + key_hex.upper() + " \n\n"
            with open(os.path.join(folder, "secrets", "app_key.hex"), "w") as f:
                f.write(key_text)
            with open(os.path.join(folder, "secrets", "password.txt"), "wb") as f:
                f.write(content)
            r = self.run_recipe(name, text, folder, i)
            if r.returncode != 0:
                self.fail(f"{label}: the recipe exits {r.returncode}: {r.stderr.decode(errors='replace')}")
                continue
            try:
                from_hex = binascii.unhexlify("".join(open(os.path.join(folder, "blob.hex")).read().split()))
                from_b64 = base64.b64decode("".join(open(os.path.join(folder, "blob.b64")).read().split()), validate=True)
            except (OSError, ValueError) as e:
                self.fail(f"{label}: blob.hex or blob.b64 missing or malformed: {e}")
                continue
            if from_hex != from_b64:
                self.fail(f"{label}: blob.hex and blob.b64 hold different bytes")
                continue
            ivs[label] = from_hex[:16]
            for file, fmt in (("blob.hex", "hex"), ("blob.b64", "base64")):
                v, shown = self.shown_by_verify(folder, file, fmt)
                if v.returncode != 0 or shown != password:
                    self.fail(f"{label}: rootchecker-seal verify --format {fmt} exits {v.returncode}, "
                              f"shows {shown!r}, want {password!r}: {v.stderr.decode(errors='replace').strip()}")
            opened.append((label, os.path.join(folder, "blob.hex"), password, key))
        # Every blob has an IV of its own (the same password twice included).
        seen = {}
        for label, iv in ivs.items():
            if iv in seen:
                self.fail(f"{label}: the same first 16 bytes (IV) as {seen[iv]}")
            seen[iv] = label
        return opened

    def open_in_jvm(self, opened):
        if not opened:
            return
        classes = os.path.join(self.work, "opener")
        os.makedirs(classes, exist_ok=True)
        subprocess.run([self.a.javac, "-cp", self.a.jar, "-d", classes, self.a.opener],
                       check=True, timeout=300)
        r = subprocess.run(
            [self.a.jvm, "-Xcheck:jni", "-Djava.library.path=" + self.a.libdir,
             "-cp", self.a.jar + os.pathsep + classes, "OpenBlob"] + [o[1] for o in opened],
            capture_output=True, timeout=300)
        lines = r.stdout.decode().splitlines()
        if r.returncode != 0 or len(lines) != len(opened) or b"WARNING" in r.stderr:
            self.fail(f"nativeDecrypt in the JVM: exit {r.returncode}, {len(lines)} lines for "
                      f"{len(opened)} blobs: {r.stderr.decode(errors='replace')}")
            return
        for (label, _, password, key), line in zip(opened, lines):
            got = binascii.unhexlify(line[len("password "):]) if line.startswith("password ") else None
            if key == "build" and got != password:
                self.fail(f"{label}: nativeDecrypt gives {got!r}, want {password!r}")
            elif key != "build" and got == password:
                self.fail(f"{label}: nativeDecrypt opens a blob sealed under another key")


# password.txt as it may be written, and the password every route must seal:
# the file less every line end ("\n" or "\r\n") at its end, as the shell's
# $(cat ...) drops every "\n" there. A lone "\r" is no line end.
PASSWORD_RULE = [
    (b"pw\n", b"pw"),
    (b"pw\n\n", b"pw"),
    (b"pw\r\n", b"pw"),
    (b"pw\r\n\r\n", b"pw"),
    (b"pw\n\r\n", b"pw"),
    (b"pw\r", b"pw\r"),
    (b"pw\r\r\n", b"pw\r"),
    (b"pw", b"pw"),
    (b"p\nw\r\n", b"p\nw"),  # a line end inside stays
]


# (what, password.txt, {route: the password sealed, or None: refused}). A
# byte order mark is refused by every route; a NUL byte by the openssl recipe,
# which a shell cannot keep it in, while the tool and Java seal it as it is.
UTF16 = "pw\n"
ENCODING_RULE = [
    ("UTF-8 with a BOM", b"\xef\xbb\xbfpw\n", dict(tool=None, openssl=None, java=None)),
    ("UTF-16LE with a BOM", b"\xff\xfe" + UTF16.encode("utf-16-le"),
     dict(tool=None, openssl=None, java=None)),
    ("UTF-16BE with a BOM", b"\xfe\xff" + UTF16.encode("utf-16-be"),
     dict(tool=None, openssl=None, java=None)),
    ("UTF-16LE, no BOM, non-ASCII", "пароль".encode("utf-16-le"),
     dict(tool="пароль".encode("utf-16-le"), openssl="пароль".encode("utf-16-le"),
          java="пароль".encode("utf-16-le"))),
    ("a NUL byte inside", b"p\x00w\n", dict(tool=b"p\x00w", openssl=None, java=b"p\x00w")),
    ("UTF-16LE, no BOM (NUL bytes)", UTF16.encode("utf-16-le"),
     dict(tool=UTF16.encode("utf-16-le"), openssl=None, java=UTF16.encode("utf-16-le"))),
]


def key_variants(key):
    """(what, key file's text, taken?) for the build's key: CMake's rule is
    32 hex digits, either case, with whitespace only around them."""
    pairs = [key[i:i + 2] for i in range(0, 32, 2)]
    return [
        ("the key and a newline", key + "\n", True),
        ("upper case, whitespace around", " \t\v\f" + key.upper() + "\r\n\n", True),
        ("spaced pairs", " ".join(pairs) + "\n", False),
        ("one space inside", key[:16] + " " + key[16:] + "\n", False),
        ("a line break inside", key[:16] + "\n" + key[16:] + "\n", False),
        ("a tab inside", key[:16] + "\t" + key[16:], False),
        ("31 digits", key[:31] + "\n", False),
        ("0x in front", "0x" + key + "\n", False),
    ]


class RuleChecker(Checker):
    ROUTES = ("tool", "openssl", "java")

    def seal(self, route, recipes, folder, case):
        if route == "tool":
            return subprocess.run(
                [self.a.seal, "seal", "--key-file", "secrets/app_key.hex", "--in", "secrets/password.txt",
                 "--out", "blob.hex"], cwd=folder, capture_output=True, timeout=120)
        return self.run_recipe(route, recipes[route], folder, case)

    def folder(self, name, key_text, content):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "secrets"))
        with open(os.path.join(folder, "secrets", "app_key.hex"), "w") as f:
            f.write(key_text)
        with open(os.path.join(folder, "secrets", "password.txt"), "wb") as f:
            f.write(content)
        return folder

    def passwords(self, recipes):
        rows = []
        for i, (content, want) in enumerate(PASSWORD_RULE):
            row = []
            for route in self.ROUTES:
                label = f"password.txt {content!r} through {route}"
                folder = self.folder(f"rule-{i}-{route}", self.build_key + "\n", content)
                r = self.seal(route, recipes, folder, i)
                if r.returncode != 0:
                    self.fail(f"{label}: exits {r.returncode}: {r.stderr.decode(errors='replace').strip()}")
                    row.append("exit %d" % r.returncode)
                    continue
                _, shown = self.shown_by_verify(folder)
                row.append(repr(shown))
                if shown != want:
                    self.fail(f"{label}: the blob opens to {shown!r}, want {want!r}")
            rows.append((repr(content), repr(want), row))
        print(f"{'password.txt':<16} {'want':<8} " + " ".join(f"{r:<10}" for r in self.ROUTES))
        for content, want, row in rows:
            print(f"{content:<16} {want:<8} " + " ".join(f"{c:<10}" for c in row))

    def encodings(self, recipes):
        """Byte order marks and NUL bytes: what each route does with them."""
        print(f"{'password.txt':<34} " + " ".join(f"{r:<14}" for r in self.ROUTES))
        for i, (what, content, wants) in enumerate(ENCODING_RULE):
            row = []
            for route in self.ROUTES:
                want = wants[route]
                folder = self.folder(f"encoding-{i}-{route}", self.build_key + "\n", content)
                r = self.seal(route, recipes, folder, i)
                blob = os.path.join(folder, "blob.hex")
                if r.returncode != 0:
                    row.append("refused")
                    if want is not None:
                        self.fail(f"{what} through {route}: refused (exit {r.returncode}), want "
                                  f"{want!r}: {r.stderr.decode(errors='replace').strip()}")
                    elif os.path.exists(blob):
                        self.fail(f"{what} through {route}: refused but left blob.hex")
                    continue
                _, shown = self.shown_by_verify(folder)
                row.append(repr(shown))
                if shown != want:
                    self.fail(f"{what} through {route}: sealed {shown!r}, want "
                              f"{'refused' if want is None else repr(want)}")
            print(f"{what:<34} " + " ".join(f"{c:<14}" for c in row))

    def keys(self, recipes):
        keyshares = os.path.join(os.path.dirname(self.a.readme), "cmake", "KeyShares.cmake")
        for i, (what, text, taken) in enumerate(key_variants(self.build_key)):
            results = {}
            for route in ("cmake",) + self.ROUTES:
                folder = self.folder(f"key-{i}-{route}", text, b"pw\n")
                if route == "cmake":
                    r = subprocess.run(
                        [self.a.cmake, "-Wno-dev",
                         "-DROOTCHECKER_KEY_FILE=" + os.path.join(folder, "secrets", "app_key.hex"),
                         "-DROOTCHECKER_GENERATED_DIR=" + os.path.join(folder, "generated"),
                         "-DROOTCHECKER_KEY_HEX_FILE=" + os.path.join(folder, "generated", "key.hex"),
                         "-P", keyshares], capture_output=True, timeout=120)
                    ok = r.returncode == 0
                else:
                    r = self.seal(route, recipes, folder, i)
                    ok = r.returncode == 0
                    if ok:  # taken: the blob must be under the build's key
                        v = self.verify(folder, "blob.hex", "hex")
                        if v.returncode != 0 or not v.stdout.endswith(b"\npw\n"):
                            self.fail(f"key file with {what}: {route}'s blob does not open to 'pw' "
                                      f"under the build's key (verify exits {v.returncode})")
                    elif os.path.exists(os.path.join(folder, "blob.hex")):
                        self.fail(f"key file with {what}: {route} refused it but left blob.hex")
                results[route] = "taken" if ok else "refused"
                if ok != taken:
                    self.fail(f"key file with {what}: {route} {results[route]} it, want "
                              f"{'taken' if taken else 'refused'}: {r.stderr.decode(errors='replace').strip()}")
            print(f"key file with {what}: " + ", ".join(f"{k} {v}" for k, v in results.items()))


def typed_on_terminal(script, cwd, typed):
    """Runs `script` in sh on a terminal of its own and types `typed` once
    the script has turned echo off; returns (exit status, screen)."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv("/bin/sh", ["sh", "-c", script])
    # The terminal's settings, read through its other side (a minute's guard).
    for _ in range(6000):
        if not termios.tcgetattr(master)[3] & termios.ECHO:
            break
        time.sleep(0.01)
    os.write(master, typed)
    screen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        screen += data
    os.close(master)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), screen


def route(a, readme):
    """The README's route, from a fake app's root."""
    failures = []

    def fail(what):
        failures.append(what)
        print("FAIL: " + what)

    app = os.path.join(a.work, "app")
    shutil.rmtree(app, ignore_errors=True)
    os.makedirs(os.path.join(app, "third_party"))
    os.symlink(os.path.dirname(a.readme), os.path.join(app, "third_party", "librootchecker"))
    subprocess.run(["git", "init", "-q", app], check=True, timeout=60)
    # The README's lines that make the key, then the password file (typed at
    # a terminal, echo off).
    key_lines = [l.strip() for l in readme.splitlines()
                 if "secrets/app_key.hex" in l and l.startswith("    (umask 077")
                 or l.startswith("    grep -qxF 'secrets/'")]
    password_line = [l.strip() for l in readme.splitlines()
                     if l.startswith("    (umask 077") and "secrets/password.txt" in l]
    if len(key_lines) != 2 or len(password_line) != 1:
        raise SystemExit("README: the key's two lines or the password file's line not found")
    subprocess.run(["sh", "-ec", "\n".join(key_lines)], cwd=app, check=True, timeout=60)
    status, screen = typed_on_terminal(password_line[0], app, b"route password\n")
    if status != 0 or b"route password" in screen:
        fail(f"the password file's line exits {status} or shows the password: {screen!r}")
    for name, mode in (("secrets", 0o700), ("secrets/app_key.hex", 0o600),
                       ("secrets/password.txt", 0o600)):
        got = stat.S_IMODE(os.stat(os.path.join(app, name)).st_mode)
        print(f"{name}: {got:o}")
        if got != mode:
            fail(f"{name}: mode {got:o}, want {mode:o}")
    if open(os.path.join(app, "secrets", "password.txt"), "rb").read() != b"route password\n":
        fail("secrets/password.txt does not hold what was typed")
    added = subprocess.run(["git", "add", "--dry-run", "-A"], cwd=app, capture_output=True,
                           text=True, timeout=60).stdout
    if "secrets" in added:
        fail(f"git add -A takes secrets/: {added}")

    m = re.search(r"^<!-- route: app -->\n```\w*\n(.*?)^```$", readme, re.M | re.S)
    if not m:
        raise SystemExit("README: no <!-- route: app --> block")
    with open(os.path.join(app, "secrets", "password.txt"), "rb") as password:
        r = subprocess.run(["sh", "-ec", m.group(1)], cwd=app, stdin=password,
                           capture_output=True, timeout=1800)
    err = r.stderr.decode(errors="replace")
    out = r.stdout.decode(errors="replace")
    print(out)
    key = open(os.path.join(app, "secrets", "app_key.hex")).read().strip().lower()
    want = hashlib.sha256(("librootchecker key fingerprint:" + key).encode()).hexdigest()[:16]
    if r.returncode != 0:
        fail(f"the route exits {r.returncode}: {err[-3000:]}")
    elif err.count(f"key fingerprint: {want} (the app key this tool was built with)") != 2:
        fail(f"seal and verify do not both print the app key's fingerprint {want}: {err[-2000:]}")
    elif f"opens with the app key this tool was built with (fingerprint {want})" not in out:
        fail(f"verify does not open the blob: {out}")
    else:
        v = subprocess.run([a.seal, "verify", "--key-file", "secrets/app_key.hex", "--show",
                            "--in", "blob.hex"], cwd=app, capture_output=True, timeout=120)
        if v.returncode != 0 or not v.stdout.endswith(b"\nroute password\n"):
            fail(f"blob.hex does not open to the password under the app's key: {v.stdout!r}")
        else:
            print(f"ok: the route seals under the app's key (fingerprint {want})")
    return 1 if failures else 0


def main():
    p = argparse.ArgumentParser()
    for option in ("readme", "seal", "java", "javac", "jvm", "libdir", "jar", "opener",
                   "key-file", "work"):
        p.add_argument("--" + option, required=True)
    p.add_argument("--control", action="store_true")
    p.add_argument("--rule", action="store_true")
    p.add_argument("--route", action="store_true")
    p.add_argument("--cmake", default="cmake")
    a = p.parse_args()
    # The recipes run in folders of their own: every path absolute.
    for option in ("readme", "seal", "javac", "jvm", "libdir", "jar", "opener", "key_file", "work"):
        setattr(a, option, os.path.abspath(getattr(a, option)))
    os.makedirs(a.work, exist_ok=True)
    recipes = extract(open(a.readme, encoding="utf-8").read())

    if a.route:
        return route(a, open(a.readme, encoding="utf-8").read())

    if a.rule:
        checker = RuleChecker(a, os.path.join(a.work, "rule"))
        checker.passwords(recipes)
        checker.encodings(recipes)
        checker.keys(recipes)
        print(f"{len(checker.failures)} failed")
        return 1 if checker.failures else 0

    if not a.control:
        checker = Checker(a, os.path.join(a.work, "recipes"))
        opened = []
        for name in RECIPES:
            opened += checker.check(name, recipes[name])
        checker.open_in_jvm(opened)
        for label, _, _, key in opened:
            if not any(f.startswith(label) for f in checker.failures):
                print(f"ok: {label}: verify gives the password back, and nativeDecrypt "
                      + ("too" if key == "build" else "does not (not the library's key)"))
        return 1 if checker.failures else 0

    status = 0
    for i, (name, what, pattern, replacement) in enumerate(MUTATIONS):
        mutated, n = re.subn(pattern, replacement, recipes[name], flags=re.M)
        if n != 1:
            print(f"FAIL: control {name}: {what}: the pattern matches {n} times in the "
                  "README's recipe; update the control to the recipe")
            status = 1
            continue
        print(f"--- control {name}: {what}")
        checker = Checker(a, os.path.join(a.work, f"control-{i}"))
        opened = checker.check(name, mutated, stop_early=True)
        if not checker.failures:
            checker.open_in_jvm(opened)
        if checker.failures:
            print(f"ok: control {name}: {what}: caught")
        else:
            print(f"FAIL: control {name}: {what}: the runner did not catch it")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
