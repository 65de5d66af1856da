# Toolchain for a fully static x86_64 launcher on musl:
# the default build uses it for its sub-build build/targets/x86_64
# (cmake/Targets.cmake); by hand:
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/musl-x86_64.cmake \
#         -DCMAKE_BUILD_TYPE=MinSizeRel
# Needs musl-tools (musl's specs file and libc.a) and the host's libzstd-dev
# and zlib1g-dev (scripts/bootstrap installs them).
set(QUOBIX_MUSL_ARCH x86_64)
set(QUOBIX_MUSL_GCC_PREFIX x86_64-linux-gnu-)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
