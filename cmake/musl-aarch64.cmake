# Toolchain for a fully static AArch64 launcher on musl:
# the default build uses it for its sub-build build/targets/aarch64
# (cmake/Targets.cmake); by hand:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/musl-aarch64.cmake \
#         -DCMAKE_BUILD_TYPE=MinSizeRel
# Needs g++-aarch64-linux-gnu, and musl-dev, libzstd-dev and zlib1g-dev for
# arm64 (scripts/bootstrap installs them). The results run here through
# qemu-user, registered with binfmt_misc.
set(QUOBIX_MUSL_ARCH aarch64)
set(QUOBIX_MUSL_GCC_PREFIX aarch64-linux-gnu-)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
