#!/usr/bin/env python3
"""The Gradle snippets of docs/adding-to-an-app.md, checked against the build.

No Android Gradle plugin runs on the project's machines, so the snippets are
checked as text against what they must agree with: every -D they pass is a
variable the library's CMake reads, every path under the library's one place
in an app exists in this checkout, the app's add_subdirectory leads from the
module's CMakeLists.txt to that place, and every jar named in the docs is one
java/CMakeLists.txt makes.

  check_gradle_snippets.py --source-dir DIR              the docs as they are
  check_gradle_snippets.py --source-dir DIR --self-test  each fault in FAULTS must be caught
"""
import argparse
import glob
import os
import posixpath
import re
import sys

PLACE = "third_party/librootchecker"  # the library in every app: a submodule at its root project
SNIPPET_PAGE = "docs/adding-to-an-app.md"
# What both snippets pass: the key, the blob check, 16 KiB pages for the app's own libraries.
REQUIRED_DEFINES = ["ROOTCHECKER_KEY_FILE", "ROOTCHECKER_BLOBS", "ROOTCHECKER_JDK",
                    "ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES"]
REQUIRED_PATHS = [PLACE + "/java/src", PLACE + "/java/proguard-rules.pro"]
# The app's Java and Kotlin targets are the app's: a snippet that sets them breaks a Kotlin app.
FORBIDDEN = ["compileOptions", "sourceCompatibility", "targetCompatibility", "jvmTarget", "kotlinOptions"]


def pages(src):
    names = ["README.md"] + sorted(os.path.relpath(p, src) for p in glob.glob(os.path.join(src, "docs", "*.md")))
    return {name: open(os.path.join(src, name), encoding="utf-8").read() for name in names}


def cmake_words(src):
    """Every word outside comments in CMakeLists.txt and cmake/*.cmake: what the build can read."""
    words = set()
    for path in [os.path.join(src, "CMakeLists.txt")] + glob.glob(os.path.join(src, "cmake", "*.cmake")):
        for line in open(path, encoding="utf-8"):
            words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", re.sub(r"(^|\s)#.*", "", line)))
    return words


def jars(src):
    """The jars java/CMakeLists.txt makes, and the folder of the build they land in."""
    text = open(os.path.join(src, "java", "CMakeLists.txt"), encoding="utf-8").read()
    return {name + ".jar" for name in re.findall(r"OUTPUT_NAME\s+([\w.-]+)", text)}, "java"


def blocks(text, lang):
    return re.findall(r"^```" + lang + r"\n(.*?)^```", text, re.S | re.M)


def check(src, docs):
    errors = []
    words = cmake_words(src)
    page = docs.get(SNIPPET_PAGE, "")

    snippets = {lang: blocks(page, lang) for lang in ("groovy", "kotlin")}
    defines = {}
    cmake_paths = {}
    for lang, found in snippets.items():
        if len(found) != 1:
            errors.append(f"{SNIPPET_PAGE}: want one ```{lang} snippet, found {len(found)}")
            continue
        text = found[0]
        names = re.findall(r"-D([A-Za-z_][A-Za-z0-9_]*)", text)
        defines[lang] = set(names)
        for name in sorted(set(names) - words):
            errors.append(f"{lang} snippet: -D{name} is not a variable the build reads (CMakeLists.txt, cmake/*.cmake)")
        for name in REQUIRED_DEFINES:
            if name not in names:
                errors.append(f"{lang} snippet: does not pass {name}")
        if not re.search(r"-DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON\b", text):
            errors.append(f"{lang} snippet: does not pass ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON")
        for word in FORBIDDEN:
            if re.search(r"\b" + word + r"\b", text):
                errors.append(f"{lang} snippet: sets {word}, which is the app's")
        if "androidx.annotation:annotation:" not in text:
            errors.append(f"{lang} snippet: names no androidx.annotation:annotation dependency")
        for path in REQUIRED_PATHS:
            if path not in text:
                errors.append(f"{lang} snippet: does not name {path}")
        module = re.search(r"^// (\w+)/build\.gradle", text, re.M)
        path = re.search(r"\bpath\b\W+(?:file\(\")?([\w./-]*CMakeLists\.txt)", text)
        if not module or not path:
            errors.append(f"{lang} snippet: no '// <module>/build.gradle' line or no CMakeLists.txt path")
        else:
            cmake_paths[lang] = posixpath.join(module.group(1), path.group(1))
    if len(defines) == 2 and defines["groovy"] != defines["kotlin"]:
        errors.append(f"the snippets pass different -D names: groovy {sorted(defines['groovy'])}, "
                      f"kotlin {sorted(defines['kotlin'])}")
    if len(set(cmake_paths.values())) > 1:
        errors.append(f"the snippets name different CMakeLists.txt: {sorted(set(cmake_paths.values()))}")

    # The module's CMakeLists.txt reaches the library at PLACE, with a binary folder (it is outside).
    subdirs = [m for b in blocks(page, "cmake") for m in re.findall(r"add_subdirectory\(([^)]*)\)", b)]
    if not subdirs:
        errors.append(f"{SNIPPET_PAGE}: no add_subdirectory in a ```cmake block")
    for cmake_path in set(cmake_paths.values()):
        base = posixpath.dirname(cmake_path)
        for call in subdirs:
            args = call.split()
            target = posixpath.normpath(posixpath.join(base, args[0].replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")))
            if target != PLACE:
                errors.append(f"add_subdirectory({call}) from {cmake_path} leads to {target}, not {PLACE}")
            elif len(args) < 2:
                errors.append(f"add_subdirectory({call}): a folder outside the module's needs a binary folder")

    # One place, at a release tag, on every page.
    adds = []
    for name, text in docs.items():
        for m in re.finditer(r"git submodule add (?:<[^>\n]*>|\S+) (\S+)", text):
            adds.append(m.group(1))
            if m.group(1) != PLACE:
                errors.append(f"{name}: git submodule add ... {m.group(1)}: the library's place is {PLACE}")
        for m in re.finditer(r"git -C (\S+) checkout (\S+)", text):
            if m.group(1) != PLACE or not re.fullmatch(r"v\d+\.\d+\.\d+", m.group(2)):
                errors.append(f"{name}: git -C {m.group(1)} checkout {m.group(2)}: want {PLACE} at a tag vX.Y.Z")
        for m in re.finditer(r"[\w./-]*cpp/librootchecker\b", text):
            errors.append(f"{name}: {m.group(0)}: the library's place is {PLACE}")
        for m in re.finditer(re.escape(PLACE) + r"/([\w./-]*[\w-])", text):
            if not os.path.exists(os.path.join(src, m.group(1))):
                errors.append(f"{name}: {PLACE}/{m.group(1)}: no such file in the library ({m.group(1)})")
    if PLACE not in adds:
        errors.append(f"{SNIPPET_PAGE}: no 'git submodule add <URL> {PLACE}'")

    # Jars by the name and in the build folder java/CMakeLists.txt gives them.
    made, folder = jars(src)
    for name, text in docs.items():
        for m in re.finditer(r"([\w./{}$-]*/)?([\w-]*rootchecker[\w.-]*\.jar)\b", text):
            if m.group(2) not in made:
                errors.append(f"{name}: {m.group(0)}: not a jar java/CMakeLists.txt makes ({sorted(made)})")
            elif m.group(1) and posixpath.basename(m.group(1).rstrip("/")) != folder:
                errors.append(f"{name}: {m.group(0)}: the build puts {m.group(2)} in <build>/{folder}/")
    return errors


# Faults the checker must report: (what, pattern, replacement, part of the expected message).
FAULTS = [
    ("a renamed option", r"-DROOTCHECKER_BLOBS=", "-DROOTCHECKER_BLOB=", "-DROOTCHECKER_BLOB is not a variable"),
    ("a misspelt NDK variable", r"-DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=", "-DANDROID_FLEXIBLE_PAGE_SIZES=",
     "does not pass ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES"),
    ("flexible pages off", r"FLEXIBLE_PAGE_SIZES=ON", "FLEXIBLE_PAGE_SIZES=OFF", "ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON"),
    ("a wrong keep-rules path", r"librootchecker/java/proguard-rules\.pro", "librootchecker/proguard-rules.pro",
     "third_party/librootchecker/proguard-rules.pro: no such file"),
    ("a wrong source folder", r"librootchecker/java/src\b", "librootchecker/java/sources", "java/sources: no such file"),
    ("the old place", r"third_party/librootchecker/java/src", "src/main/cpp/librootchecker/java/src",
     "src/main/cpp/librootchecker: the library's place"),
    ("a short add_subdirectory", r"\.\./\.\./\.\./\.\./third_party", "../../../third_party", "leads to app/third_party"),
    ("no binary folder", r"(add_subdirectory\(\S*third_party/librootchecker) librootchecker\)", r"\1)",
     "needs a binary folder"),
    ("a renamed jar", r"java/rootchecker\.jar", "java/librootchecker.jar", "librootchecker.jar: not a jar"),
    ("a jar in the wrong folder", r"build/tools/java/rootchecker\.jar", "build/tools/rootchecker.jar",
     "puts rootchecker.jar in <build>/java/"),
    ("the app's Java target set", r"(?m)^(\s*)buildTypes \{", r"\1compileOptions { sourceCompatibility JavaVersion.VERSION_1_8 }\n\1buildTypes {",
     "sets compileOptions"),
    ("no AndroidX dependency", r"androidx\.annotation:annotation:", "androidx.annotation:annotations:",
     "names no androidx.annotation:annotation dependency"),
    ("a submodule elsewhere", r"(git submodule add (?:<[^>\n]*>|\S+)) third_party/librootchecker", r"\1 app/librootchecker",
     "the library's place is third_party/librootchecker"),
    ("an untagged checkout", r"(git -C third_party/librootchecker checkout) v\d+\.\d+\.\d+", r"\1 main", "at a tag vX.Y.Z"),
]


def self_test(src):
    docs = pages(src)
    failures = []
    base = check(src, docs)
    if base:
        failures.append("the docs as they are: " + "; ".join(base))
    for what, pattern, replacement, expected in FAULTS:
        mutated, count = {}, 0
        for name, text in docs.items():
            mutated[name], n = re.subn(pattern, replacement, text)
            count += n
        if count == 0:
            failures.append(f"{what}: the pattern {pattern!r} is in no page; update FAULTS")
            continue
        errors = check(src, mutated)
        if not any(expected in e for e in errors):
            failures.append(f"{what}: not caught as '{expected}' (got: {errors or 'nothing'})")
        else:
            print(f"caught: {what}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        failures = self_test(args.source_dir)
        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print(f"gradle snippets self-test: OK ({len(FAULTS)} faults caught)")
        return 0
    errors = check(args.source_dir, pages(args.source_dir))
    for e in errors:
        print("FAIL:", e)
    if errors:
        return 1
    print("gradle snippets: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
