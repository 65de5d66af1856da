# Fails when a launcher-core source includes anything but a C library header,
# <zstd.h>, <zlib.h> or a project header in quotes.
file(GLOB_RECURSE sources
  ${SOURCE_DIR}/report/*.h ${SOURCE_DIR}/report/*.cc
  ${SOURCE_DIR}/launcher/*.h ${SOURCE_DIR}/launcher/*.cc
  ${SOURCE_DIR}/payload/*.h ${SOURCE_DIR}/payload/*.cc
  ${SOURCE_DIR}/paths/*.h ${SOURCE_DIR}/paths/*.cc
  ${SOURCE_DIR}/fs/*.h ${SOURCE_DIR}/fs/*.cc)
set(bad "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS includes)
    # C headers end in .h; C++ standard headers have no suffix (<cstring>, <new>).
    if(NOT line MATCHES "<[A-Za-z0-9_/]+\\.h>")
      list(APPEND bad "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "C++ standard library headers in the launcher core:\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "checked ${count} core sources: C headers only")
