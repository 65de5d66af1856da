# Shared body of the musl toolchain files (musl-x86_64.cmake, musl-aarch64.cmake):
# Debian's gcc drivers for the target, retargeted to musl by musl's specs file,
# linking fully static executables. The caller sets QUOBIX_MUSL_ARCH (the
# machine name in the multiarch triples) and QUOBIX_MUSL_GCC_PREFIX (the
# driver prefix, e.g. "aarch64-linux-gnu-").
#
# Only the launcher (and the small test helpers in tests/probe) is built this
# way: a build for another machine leaves the packer and the tests out.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUOBIX_MUSL_ARCH})

set(QUOBIX_MUSL_SPECS /usr/lib/${QUOBIX_MUSL_ARCH}-linux-musl/musl-gcc.specs)
set(QUOBIX_MUSL_DEPS_LIBDIR /usr/lib/${QUOBIX_MUSL_ARCH}-linux-gnu)
if(NOT EXISTS ${QUOBIX_MUSL_SPECS})
  message(FATAL_ERROR "${QUOBIX_MUSL_SPECS} is missing (musl-tools / musl-dev:arm64); run scripts/bootstrap")
endif()

set(CMAKE_C_COMPILER ${QUOBIX_MUSL_GCC_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUOBIX_MUSL_GCC_PREFIX}g++)

# The specs file swaps the include path, start files and C library for musl's.
# It must be given exactly once per driver call (it renames one of the driver's built-in rules), so it is
# part of the language flags, which CMake passes to compiling and linking alike.
# -nostdinc++ keeps the host's libstdc++ headers (built for glibc) out of reach.
# Non-PIE: a static executable is loaded at its link address anyway, and the
# non-PIE code is smaller.
set(common_flags "-specs ${QUOBIX_MUSL_SPECS} -static -fno-pie -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${common_flags}")
set(CMAKE_CXX_FLAGS_INIT "${common_flags} -nostdinc++")
unset(common_flags)

# --gc-sections drops whatever the launcher does not reach (most of libzstd's
# archive members are never pulled in; of those that are, unused functions go).
# -z norelro: with RELRO, GNU ld pads the file so that the read-only-after-
# relocation part ends on a max-page-size boundary, 64 KiB on AArch64, which
# costs tens of KiB of zeros in the file. A static non-PIE executable has
# almost nothing to protect there (no dynamic relocations, no PLT to patch),
# while keeping the 64 KiB segment alignment keeps it loadable on kernels
# with 16 and 64 KiB pages.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -Wl,--gc-sections -Wl,-z,norelro")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# zstd and zlib: the static archives of Debian's packages for the target
# architecture. Both are plain C with no glibc-only references once linked
# for decompression and crc32 only.
set(QUOBIX_ZSTD_STATIC ${QUOBIX_MUSL_DEPS_LIBDIR}/libzstd.a CACHE FILEPATH "libzstd static archive for the target")
set(QUOBIX_ZLIB_STATIC ${QUOBIX_MUSL_DEPS_LIBDIR}/libz.a CACHE FILEPATH "zlib static archive for the target")
foreach(archive IN ITEMS ${QUOBIX_ZSTD_STATIC} ${QUOBIX_ZLIB_STATIC})
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "${archive} is missing (libzstd-dev / zlib1g-dev for ${QUOBIX_MUSL_ARCH}); run scripts/bootstrap")
  endif()
endforeach()

# Their headers live in /usr/include next to glibc's, which must not be on the
# include path of a musl build: the headers the launcher needs are copied into
# a directory of their own in the build tree, and only that one is added.
# (Debian ships the same headers for every architecture.)
set(QUOBIX_MUSL_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/musl-deps/include)
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  foreach(header IN ITEMS zstd.h zstd_errors.h zlib.h zconf.h)
    if(NOT EXISTS /usr/include/${header})
      message(FATAL_ERROR "/usr/include/${header} is missing; run scripts/bootstrap")
    endif()
    configure_file(/usr/include/${header} ${QUOBIX_MUSL_DEPS_INCLUDE}/${header} COPYONLY)
  endforeach()
endif()
unset(in_try_compile)
set(QUOBIX_ZSTD_INCLUDE_DIR ${QUOBIX_MUSL_DEPS_INCLUDE} CACHE PATH "zstd.h for the target")
set(QUOBIX_ZLIB_INCLUDE_DIR ${QUOBIX_MUSL_DEPS_INCLUDE} CACHE PATH "zlib.h for the target")

# Nothing else is looked up for a target build; should a lookup be added, it
# must not pick up the host's glibc libraries silently.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
