# cmake -DVERSION=x.y.z -DCHANGELOG=CHANGELOG.md -P CheckChangelog.cmake
# The version lives in project(); the changelog's newest release must be it.
file(STRINGS "${CHANGELOG}" _releases REGEX "^## \\[[0-9]+\\.[0-9]+\\.[0-9]+\\]")
if(NOT _releases)
  message(FATAL_ERROR "${CHANGELOG}: no release heading (## [x.y.z] - date)")
endif()
list(GET _releases 0 _newest)
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _newest "${_newest}")
if(NOT _newest STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest release is ${_newest}, but "
    "project() says ${VERSION}: add a section for ${VERSION}, or fix the version")
endif()
message(STATUS "${CHANGELOG}: the newest release is ${VERSION}, as in project()")
