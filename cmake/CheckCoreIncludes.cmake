# Fails when a launcher-core source includes anything but a C library header,
# <zstd.h>, <zlib.h> or a project header in quotes, or when an include points
# up: report/ is the bottom and includes no other part of the core, and
# paths/, fs/ and payload/ never include the launcher.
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
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(source MATCHES "/report/[^/]+$" AND NOT line MATCHES "\"report/")
      list(APPEND bad "${source}: ${line} (report/ is the bottom of the core)")
    elseif(source MATCHES "/(paths|fs|payload)/[^/]+$" AND line MATCHES "\"launcher/")
      list(APPEND bad "${source}: ${line} (a lower layer includes the launcher)")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "Includes the launcher core must not have:\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "checked ${count} core sources: C headers only, every include points down")
