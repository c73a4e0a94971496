# Turns the app's AES-128 key into the two compiled-in key shares.
#
#   -DROOTCHECKER_KEY=<32 hex digits>   or   -DROOTCHECKER_KEY_FILE=<path>
#
# Without either, the public development key, with a warning; an Android
# build stops instead unless -DROOTCHECKER_ALLOW_DEVELOPMENT_KEY=ON.
#
# Share a is derived from the key by SHA-256, share b = key XOR share a, so
# the same key always gives the same binary. A relative ROOTCHECKER_KEY_FILE
# is the top-level project's (CMAKE_SOURCE_DIR), not the working directory's.
# Prints the key's fingerprint: the first 16 hex digits of SHA-256 of
# "librootchecker key fingerprint:" and the key's 32 lowercase hex digits.
# Writes, owner-only, in an owner-only ${ROOTCHECKER_GENERATED_DIR}:
#   key_shares.inc       (the shares, for the library)
#   key_fingerprint.h    (ROOTCHECKER_KEY_FINGERPRINT, the fingerprint as a
#                         string literal)
# and, only with ROOTCHECKER_KEY_COPY, a copy of the key for the tests, fuzzers
# and benchmarks, owner-only, in ${ROOTCHECKER_KEY_HEX_FILE} (removed without).

set(ROOTCHECKER_KEY "" CACHE STRING "The app's AES-128 key as 32 hex digits")
# CMake makes an untyped relative -D path absolute against its working
# directory when the entry below gets its type, and leaves a typed one
# relative: both are taken against the top-level project's folder instead,
# so that the same -D works from anywhere (Gradle runs CMake elsewhere).
# A relative path that leads nowhere stays relative in the cache, so that the
# next configure's message still says where it was looked for.
if(DEFINED CACHE{ROOTCHECKER_KEY_FILE} AND NOT "$CACHE{ROOTCHECKER_KEY_FILE}" STREQUAL "")
  set(_key_file "$CACHE{ROOTCHECKER_KEY_FILE}")
  if(NOT IS_ABSOLUTE "${_key_file}")
    cmake_path(ABSOLUTE_PATH _key_file BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE)
    set_property(CACHE ROOTCHECKER_KEY_FILE PROPERTY TYPE FILEPATH)
    if(EXISTS "${_key_file}")
      set_property(CACHE ROOTCHECKER_KEY_FILE PROPERTY VALUE "${_key_file}")
    endif()
  endif()
endif()
set(ROOTCHECKER_KEY_FILE "" CACHE FILEPATH "A file holding the app's AES-128 key as 32 hex digits")
# A plain variable set by the project that adds this one: the same rule.
set(_key_file_given "")
if(ROOTCHECKER_KEY_FILE AND NOT IS_ABSOLUTE "${ROOTCHECKER_KEY_FILE}")
  set(_key_file_given "${ROOTCHECKER_KEY_FILE}")
  cmake_path(ABSOLUTE_PATH ROOTCHECKER_KEY_FILE BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE)
endif()
option(ROOTCHECKER_ALLOW_DEVELOPMENT_KEY "Let an Android build use the public development key" OFF)

# Only for development builds: blobs sealed under it are readable by anyone
# with this source.
set(_dev_key "eb14917c0a10a1ee9074f58fed6577ee")

# How to make the app's key (README, docs/adding-to-an-app.md), and where the
# Gradle snippets take it from: for the messages of a build without one.
set(_key_make_command
  "(umask 077 && mkdir -p secrets && { [ -s secrets/app_key.hex ] || openssl rand -hex 16 > secrets/app_key.hex; })")
string(CONCAT _key_howto
  "Make the app's key once, in the app's root:\n"
  "    ${_key_make_command}\n"
  "The Gradle snippets (docs/adding-to-an-app.md) read its path from "
  "rootchecker.keyFile=secrets/app_key.hex in the app's local.properties, or "
  "from the environment variable ROOTCHECKER_KEY_FILE (CI); by hand, give "
  "-DROOTCHECKER_KEY_FILE=<absolute path>.")

# Why the key file cannot be read, as the system would say it ("" if it
# can): CMake gives no errno. Never opens the file, which may be a pipe
# that holds the key once. EXISTS needs read access in some CMake versions
# and not in others; IS_DIRECTORY and IS_SYMLINK need only search access,
# and a folder's listing tells a name that is there from one that is not.
function(_rootchecker_key_file_problem path out)
  set(why "")
  if(IS_DIRECTORY "${path}")
    set(why "Is a directory")
  elseif(EXISTS "${path}")
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
      if(NOT IS_READABLE "${path}")
        set(why "Permission denied")
      endif()
    elseif(CMAKE_HOST_UNIX)
      execute_process(COMMAND test -r "${path}" RESULT_VARIABLE readable
        OUTPUT_QUIET ERROR_QUIET)
      if(readable STREQUAL "1")
        set(why "Permission denied")
      endif()
    endif()
  else()
    # Up to the nearest folder that stat sees; `name` is the step below it.
    set(dir "${path}")
    while(TRUE)
      get_filename_component(parent "${dir}" DIRECTORY)
      get_filename_component(name "${dir}" NAME)
      if(parent STREQUAL dir OR parent STREQUAL "")
        break()
      endif()
      set(dir "${parent}")
      if(IS_DIRECTORY "${dir}")
        break()
      endif()
    endwhile()
    file(GLOB names LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
    list(FIND names "${name}" listed)
    if(IS_DIRECTORY "${dir}" AND NOT IS_DIRECTORY "${dir}/.")
      set(why "Permission denied (${dir} cannot be entered)")
    elseif(IS_SYMLINK "${dir}/${name}")
      file(READ_SYMLINK "${dir}/${name}" target)
      set(why "No such file or directory (${dir}/${name} is a link to ${target}, which is not there)")
    elseif(listed EQUAL -1)
      set(why "No such file or directory")
    elseif(NOT "${dir}/${name}" STREQUAL path)
      set(why "Not a directory (${dir}/${name} is a file)")
    else()
      set(why "Permission denied")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

# Which of the two the last good configure of this build folder used: a -D
# stays in the cache, so a switch from one to the other sees both.
set(_key_given_file "${ROOTCHECKER_GENERATED_DIR}/key_given_as.txt")
set(_key_given_before "")
if(EXISTS "${_key_given_file}")
  file(READ "${_key_given_file}" _key_given_before)
  string(STRIP "${_key_given_before}" _key_given_before)
endif()

if(ROOTCHECKER_KEY AND ROOTCHECKER_KEY_FILE)
  if(_key_given_before STREQUAL "ROOTCHECKER_KEY_FILE")
    set(_key_cached ROOTCHECKER_KEY_FILE)
    set(_key_wanted ROOTCHECKER_KEY)
  elseif(_key_given_before STREQUAL "ROOTCHECKER_KEY")
    set(_key_cached ROOTCHECKER_KEY)
    set(_key_wanted ROOTCHECKER_KEY_FILE)
  endif()
  if(DEFINED _key_cached)
    message(FATAL_ERROR
      "Both ROOTCHECKER_KEY and ROOTCHECKER_KEY_FILE are set. ${_key_cached} is in this "
      "build folder's cache (${CMAKE_BINARY_DIR}/CMakeCache.txt) from an "
      "earlier configure, which used it. To use ${_key_wanted} now, clear ${_key_cached}: "
      "cmake -U${_key_cached} -D${_key_wanted}=... ${CMAKE_BINARY_DIR}, or start the cache "
      "afresh (cmake --fresh, CMake 3.24 or later; or delete CMakeCache.txt). "
      "To keep ${_key_cached}, clear the other: -U${_key_wanted}.")
  endif()
  message(FATAL_ERROR
    "Both ROOTCHECKER_KEY and ROOTCHECKER_KEY_FILE are set (on the command "
    "line, in a preset, or in this build folder's cache from an earlier "
    "configure: ${CMAKE_BINARY_DIR}/CMakeCache.txt). Give one: clear the other "
    "with -UROOTCHECKER_KEY or -UROOTCHECKER_KEY_FILE, or start the cache "
    "afresh (cmake --fresh, CMake 3.24 or later; or delete CMakeCache.txt).")
elseif(ROOTCHECKER_KEY_FILE)
  _rootchecker_key_file_problem("${ROOTCHECKER_KEY_FILE}" _key_file_problem)
  if(_key_file_problem)
    # A build script that interpolates a missing value passes its text:
    # Groovy's "${null}" is "null" (Gradle), JavaScript's "undefined". CMake
    # makes a relative FILEPATH given with -D absolute, so the name is what
    # is compared.
    get_filename_component(_key_file_name "${ROOTCHECKER_KEY_FILE}" NAME)
    if(_key_file_name MATCHES "^(null|undefined|None|nil)$")
      message(FATAL_ERROR
        "ROOTCHECKER_KEY_FILE is '${_key_file_name}': no key file was given "
        "(Gradle passes null for a missing property). Pass the argument only "
        "when there is one (docs/adding-to-an-app.md).\n${_key_howto}")
    endif()
    if(_key_file_given)
      string(CONCAT _key_file_what
        " The path given, '${_key_file_given}', is relative: it was taken "
        "against the top-level source folder (CMAKE_SOURCE_DIR, "
        "${CMAKE_SOURCE_DIR}), not the folder CMake runs in.")
    else()
      set(_key_file_what "")
    endif()
    if(_key_file_problem MATCHES "^No such file")
      string(CONCAT _key_file_next
        "Give the key file's absolute path, from the app's root: "
        "-DROOTCHECKER_KEY_FILE=\"$PWD/secrets/app_key.hex\". If the app has "
        "no key yet, make one there:\n    ${_key_make_command}")
    elseif(_key_file_problem MATCHES "^Is a directory")
      string(CONCAT _key_file_next "Give the key file in it, e.g. "
        "-DROOTCHECKER_KEY_FILE=${ROOTCHECKER_KEY_FILE}/app_key.hex.")
    elseif(_key_file_problem MATCHES "^Permission denied")
      string(CONCAT _key_file_next "Run the build as the key file's owner "
        "(chmod 600 keeps it readable by that user alone).")
    else()
      set(_key_file_next "Give the path of the app's key file.")
    endif()
    if(ANDROID)
      # Gradle hands CMake an absolute path: say where its relative one starts.
      string(APPEND _key_file_next " (The Gradle snippets take a relative "
        "rootchecker.keyFile or ROOTCHECKER_KEY_FILE against the app's root "
        "project, the folder of settings.gradle.)")
    endif()
    string(CONCAT _key_file_message
      "ROOTCHECKER_KEY_FILE: cannot read ${ROOTCHECKER_KEY_FILE}: "
      "${_key_file_problem}.${_key_file_what}\n${_key_file_next}")
    message(FATAL_ERROR "${_key_file_message}")
  endif()
  file(READ "${ROOTCHECKER_KEY_FILE}" _key)
  set(_key_source "${ROOTCHECKER_KEY_FILE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ROOTCHECKER_KEY_FILE}")
elseif(ROOTCHECKER_KEY)
  if(ROOTCHECKER_KEY MATCHES "^(null|undefined|None|nil)$")
    message(FATAL_ERROR
      "ROOTCHECKER_KEY is '${ROOTCHECKER_KEY}': no key was given (Gradle passes "
      "null for a missing property). Pass the argument only when there is a key "
      "(docs/adding-to-an-app.md).")
  endif()
  set(_key "${ROOTCHECKER_KEY}")
  set(_key_source "ROOTCHECKER_KEY")
else()
  # An Android build is what ships, and a warning in Gradle's output is easy
  # to miss: there the development key must be asked for.
  if(ANDROID AND NOT ROOTCHECKER_ALLOW_DEVELOPMENT_KEY)
    message(FATAL_ERROR
      "No ROOTCHECKER_KEY or ROOTCHECKER_KEY_FILE given for an Android build.\n"
      "${_key_howto}\n"
      "(-DROOTCHECKER_ALLOW_DEVELOPMENT_KEY=ON builds with the public "
      "development key instead, which anyone can open: never for a release.)")
  endif()
  set(_key "${_dev_key}")
  set(_key_source "")
  message(WARNING
    "No ROOTCHECKER_KEY or ROOTCHECKER_KEY_FILE given: building with the "
    "public development key. Such a build must not ship.")
endif()

string(STRIP "${_key}" _key)
string(TOLOWER "${_key}" _key)
if(NOT _key MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "The key from ${_key_source} is not hex: give 32 hex digits (16 bytes).")
endif()
string(LENGTH "${_key}" _key_digits)
if(NOT _key_digits EQUAL 32)
  message(FATAL_ERROR "The key from ${_key_source} has ${_key_digits} hex digits: give 32 (16 bytes).")
endif()
set(ROOTCHECKER_USES_DEV_KEY OFF)
if(_key STREQUAL _dev_key)
  set(ROOTCHECKER_USES_DEV_KEY ON)
endif()

string(SHA256 _digest "librootchecker key share a:${_key}")
set(_share_a "")
set(_share_b "")
foreach(_i RANGE 0 15)
  math(EXPR _at "${_i} * 2")
  string(SUBSTRING "${_key}" ${_at} 2 _k)
  string(SUBSTRING "${_digest}" ${_at} 2 _a)
  math(EXPR _b "0x${_k} ^ 0x${_a}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND _share_a "0x${_a}, ")
  string(APPEND _share_b "${_b}, ")
endforeach()

string(SHA256 _fingerprint "librootchecker key fingerprint:${_key}")
string(SUBSTRING "${_fingerprint}" 0 16 ROOTCHECKER_KEY_FINGERPRINT)
if(_key_source STREQUAL "ROOTCHECKER_KEY")
  set(_key_from "ROOTCHECKER_KEY")
elseif(_key_source)
  set(_key_from "${_key_source}")
else()
  set(_key_from "the public development key")
endif()
message(STATUS "rootchecker: key fingerprint ${ROOTCHECKER_KEY_FINGERPRINT} (from ${_key_from})")

# Owner-only: the folder first, so that no file in it is ever readable by
# others, even between its writing and its chmod (file() writes with the
# umask's mode).
set(_owner_only OWNER_READ OWNER_WRITE)
file(MAKE_DIRECTORY "${ROOTCHECKER_GENERATED_DIR}")
file(CHMOD "${ROOTCHECKER_GENERATED_DIR}" PERMISSIONS ${_owner_only} OWNER_EXECUTE)
file(CONFIGURE OUTPUT "${ROOTCHECKER_GENERATED_DIR}/key_shares.inc" CONTENT
"// Generated by cmake/KeyShares.cmake from the configured key. Do not edit.
const uint8_t key_share_a[16] = {${_share_a}};
const uint8_t key_share_b[16] = {${_share_b}};
")
file(CHMOD "${ROOTCHECKER_GENERATED_DIR}/key_shares.inc" PERMISSIONS ${_owner_only})
file(CONFIGURE OUTPUT "${ROOTCHECKER_GENERATED_DIR}/key_fingerprint.h" CONTENT
"// Generated by cmake/KeyShares.cmake from the configured key. Do not edit.
#define ROOTCHECKER_KEY_FINGERPRINT \"${ROOTCHECKER_KEY_FINGERPRINT}\"
")
file(CHMOD "${ROOTCHECKER_GENERATED_DIR}/key_fingerprint.h" PERMISSIONS ${_owner_only})
# The copy only where tests read it; a build folder that had one before (an
# app's, from an older version) loses it. Written in the owner-only folder,
# then renamed into place with its mode.
if(ROOTCHECKER_KEY_COPY)
  set(_key_copy "${ROOTCHECKER_GENERATED_DIR}/app_key.hex.new")
  file(WRITE "${_key_copy}" "${_key}\n")
  file(CHMOD "${_key_copy}" PERMISSIONS ${_owner_only})
  file(RENAME "${_key_copy}" "${ROOTCHECKER_KEY_HEX_FILE}")
elseif(ROOTCHECKER_KEY_HEX_FILE)
  file(REMOVE "${ROOTCHECKER_KEY_HEX_FILE}")
endif()
if(_key_source STREQUAL "ROOTCHECKER_KEY")
  set(_key_given "ROOTCHECKER_KEY")
elseif(_key_source)
  set(_key_given "ROOTCHECKER_KEY_FILE")
else()
  set(_key_given "")
endif()
file(CONFIGURE OUTPUT "${_key_given_file}" CONTENT "${_key_given}\n")
unset(_key)
unset(_digest)
unset(_fingerprint)
