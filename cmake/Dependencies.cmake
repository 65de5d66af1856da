# zstd and zlib are linked into the launcher as static archives, so that a
# packed file runs on a machine where neither library is installed.
find_path(QUOBIX_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_path(QUOBIX_ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_library(QUOBIX_ZSTD_STATIC NAMES libzstd.a REQUIRED)
find_library(QUOBIX_ZLIB_STATIC NAMES libz.a REQUIRED)

add_library(quobix_zstd STATIC IMPORTED GLOBAL)
set_target_properties(quobix_zstd PROPERTIES
  IMPORTED_LOCATION "${QUOBIX_ZSTD_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOBIX_ZSTD_INCLUDE_DIR}")
add_library(quobix_zlib STATIC IMPORTED GLOBAL)
set_target_properties(quobix_zlib PROPERTIES
  IMPORTED_LOCATION "${QUOBIX_ZLIB_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOBIX_ZLIB_INCLUDE_DIR}")

# quobix-pack links the shared libzstd instead: Debian builds only that one
# with multithreading, which the packer uses for one worker per core. The
# packer runs where it is built, so the shared library is always there.
if(NOT QUOBIX_LAUNCHER_ONLY)
  find_library(QUOBIX_ZSTD_SHARED NAMES libzstd.so REQUIRED)
  add_library(quobix_zstd_shared SHARED IMPORTED GLOBAL)
  set_target_properties(quobix_zstd_shared PROPERTIES
    IMPORTED_LOCATION "${QUOBIX_ZSTD_SHARED}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUOBIX_ZSTD_INCLUDE_DIR}")
endif()
