# The blob guard: every build of the library opens each blob file the app
# ships under the key it compiles in, and stops when one does not open to a
# plausible password, so that a changed key never ships with blobs sealed
# under the old one.
#
#   ROOTCHECKER_BLOBS             the app's blob files (hex, base64, raw, or a
#                                 .java/.kt file holding one pasted array)
#   ROOTCHECKER_BLOBS_ANY_BYTES   those of them whose password is bytes on
#                                 purpose: no UTF-8 or NUL rule for them
#   ROOTCHECKER_JDK               the JDK that runs the check (default:
#                                 JAVA_HOME, then javac on the PATH)
#
# Relative paths are the top-level project's (CMAKE_SOURCE_DIR), as the key
# file's. The check is cmake/BlobGuard.java: javax.crypto, not the library's
# own AES, reading the key from the owner-only key_shares.inc, so that
# neither the key nor a share is ever on a command line. Included after the
# rootchecker target and cmake/KeyShares.cmake.

set(ROOTCHECKER_BLOBS "" CACHE STRING "The app's blob files, checked against the key on every build")
set(ROOTCHECKER_BLOBS_ANY_BYTES "" CACHE STRING "Files of ROOTCHECKER_BLOBS whose password is bytes on purpose (no UTF-8 rule)")
set(ROOTCHECKER_JDK "" CACHE PATH "The JDK whose javac and java run the blob check")

# _rootchecker_blob_paths(LIST OUT): LIST's files, absolute against the
# top-level project's folder; Gradle's text for a missing value refused.
function(_rootchecker_blob_paths variable out)
  set(result "")
  foreach(file IN LISTS ${variable})
    string(STRIP "${file}" file)
    if(file STREQUAL "")
      continue()
    endif()
    if(file MATCHES "^(null|undefined|None|nil)$")
      message(FATAL_ERROR "${variable} holds '${file}': no file was given (Gradle passes null "
        "for a missing property). Pass only the blob files the app ships (docs/adding-to-an-app.md).")
    endif()
    if(NOT IS_ABSOLUTE "${file}")
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE)
    endif()
    list(APPEND result "${file}")
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# _rootchecker_shell_quote(TEXT OUT): TEXT as one shell word.
function(_rootchecker_shell_quote text out)
  if(text MATCHES "^[A-Za-z0-9_./+:=@%-]+$")
    set(${out} "${text}" PARENT_SCOPE)
  else()
    string(REPLACE "'" "'\\''" text "${text}")
    set(${out} "'${text}'" PARENT_SCOPE)
  endif()
endfunction()

_rootchecker_blob_paths(ROOTCHECKER_BLOBS _blobs)
_rootchecker_blob_paths(ROOTCHECKER_BLOBS_ANY_BYTES _any_bytes)

if(NOT _blobs)
  if(_any_bytes)
    message(FATAL_ERROR "ROOTCHECKER_BLOBS_ANY_BYTES names files, but ROOTCHECKER_BLOBS is "
      "empty: list every blob file the app ships in ROOTCHECKER_BLOBS.")
  endif()
  message(STATUS "rootchecker: ROOTCHECKER_BLOBS is empty: no blob file is checked against this key")
  return()
endif()

foreach(_file IN LISTS _any_bytes)
  if(NOT _file IN_LIST _blobs)
    message(FATAL_ERROR "ROOTCHECKER_BLOBS_ANY_BYTES names ${_file}, which is not in "
      "ROOTCHECKER_BLOBS: list it there too, or take it out.")
  endif()
endforeach()
set(_missing "")
foreach(_file IN LISTS _blobs)
  if(NOT EXISTS "${_file}" OR IS_DIRECTORY "${_file}")
    string(APPEND _missing "\n  ${_file}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "ROOTCHECKER_BLOBS: no such file:${_missing}\nA relative path is taken "
    "against the top-level source folder (CMAKE_SOURCE_DIR, ${CMAKE_SOURCE_DIR}); the Gradle "
    "snippets make it absolute against the app's root project (docs/adding-to-an-app.md).")
endif()

# javac and java of one JDK, on the host even in a cross build.
if(ROOTCHECKER_JDK)
  set(_jdk_where PATHS "${ROOTCHECKER_JDK}/bin" NO_DEFAULT_PATH)
  set(_jdk_from "ROOTCHECKER_JDK (${ROOTCHECKER_JDK})")
elseif(DEFINED ENV{JAVA_HOME} AND NOT "$ENV{JAVA_HOME}" STREQUAL "")
  set(_jdk_where PATHS "$ENV{JAVA_HOME}/bin" NO_DEFAULT_PATH)
  set(_jdk_from "JAVA_HOME ($ENV{JAVA_HOME})")
else()
  set(_jdk_where NO_CMAKE_FIND_ROOT_PATH)
  set(_jdk_from "the PATH")
endif()
find_program(ROOTCHECKER_BLOB_GUARD_JAVAC javac ${_jdk_where} NO_CACHE)
set(ROOTCHECKER_BLOB_GUARD_JAVA "")
if(ROOTCHECKER_BLOB_GUARD_JAVAC)
  file(REAL_PATH "${ROOTCHECKER_BLOB_GUARD_JAVAC}" _javac)
  cmake_path(GET _javac PARENT_PATH _jdk_bin)
  if(EXISTS "${_jdk_bin}/java")
    set(ROOTCHECKER_BLOB_GUARD_JAVA "${_jdk_bin}/java")
  endif()
endif()
if(NOT ROOTCHECKER_BLOB_GUARD_JAVA)
  message(FATAL_ERROR "ROOTCHECKER_BLOBS is set, and its check needs a JDK (javac and java, 8 or "
    "later), but none was found in ${_jdk_from}. Give one: -DROOTCHECKER_JDK=<the JDK's folder> "
    "(the Gradle snippets pass the JDK Gradle runs on), or set JAVA_HOME. Without the check a "
    "blob sealed under another key would ship unnoticed, so the build does not go on.")
endif()

# How to build the sealing tool under this build's key: the README's route.
set(_tools "${CMAKE_BINARY_DIR}/rootchecker-tools")
_rootchecker_shell_quote("${CMAKE_COMMAND}" _cmake)
_rootchecker_shell_quote("${PROJECT_SOURCE_DIR}" _source)
_rootchecker_shell_quote("${_tools}" _tools_q)
set(_route_key "")
if(ROOTCHECKER_KEY_FILE)
  _rootchecker_shell_quote("-DROOTCHECKER_KEY_FILE=${ROOTCHECKER_KEY_FILE}" _route_key)
  set(_route_key " ${_route_key}")
elseif(ROOTCHECKER_KEY)
  # The key itself never goes into a message.
  set(_route_key " -DROOTCHECKER_KEY=<this build's ROOTCHECKER_KEY>")
endif()
set(_route_make "")
if(ANDROID AND CMAKE_GENERATOR STREQUAL "Ninja" AND CMAKE_MAKE_PROGRAM)
  # Gradle's CMake finds its own Ninja, which need not be on the PATH.
  _rootchecker_shell_quote("-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" _route_make)
  set(_route_make " ${_route_make}")
endif()
set(_route
  "${_cmake} -S ${_source} -B ${_tools_q} --preset tools${_route_key}${_route_make}"
  "${_cmake} --build ${_tools_q} --target rootchecker-seal")

set(_guard_dir "${CMAKE_CURRENT_BINARY_DIR}/blob-guard")
set(_guard_source "${CMAKE_CURRENT_LIST_DIR}/BlobGuard.java")
set(_guard_class "${_guard_dir}/BlobGuard.class")
set(_guard_stamp "${_guard_dir}/checked.stamp")
set(_shares "${ROOTCHECKER_GENERATED_DIR}/key_shares.inc")
set(_guard_files "")
foreach(_file IN LISTS _blobs)
  if(_file IN_LIST _any_bytes)
    list(APPEND _guard_files bytes "${_file}")
  else()
    list(APPEND _guard_files text "${_file}")
  endif()
endforeach()
add_custom_command(OUTPUT "${_guard_class}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_guard_dir}"
  COMMAND "${ROOTCHECKER_BLOB_GUARD_JAVAC}" -nowarn -d "${_guard_dir}" "${_guard_source}"
  DEPENDS "${_guard_source}"
  COMMENT "Compiling the blob check"
  VERBATIM)
add_custom_command(OUTPUT "${_guard_stamp}"
  COMMAND "${ROOTCHECKER_BLOB_GUARD_JAVA}" -cp "${_guard_dir}" BlobGuard
    "${_shares}" "${ROOTCHECKER_KEY_FINGERPRINT}" "${_guard_stamp}" ${_route} --
    "${_tools}/tools/seal/rootchecker-seal" ${_guard_files}
  DEPENDS "${_guard_class}" "${_shares}" ${_blobs}
  COMMENT "Checking the app's blob files against this build's key"
  VERBATIM)
add_custom_target(rootchecker_blob_guard DEPENDS "${_guard_stamp}")
add_dependencies(rootchecker rootchecker_blob_guard)
list(LENGTH _blobs _count)
message(STATUS "rootchecker: ${_count} blob file(s) in ROOTCHECKER_BLOBS, checked against this key on every build")
