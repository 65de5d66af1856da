# The static musl launchers for every target, built by the native build as
# sub-builds with the toolchain files beside this one, MinSizeRel and stripped:
#   <build>/targets/<arch>/quobix-launcher   and, for the end-to-end suites,
#   <build>/targets/<arch>/quobix-probe, quobix-errtext
# A target whose toolchain is missing is left out with a message naming the
# Debian packages that bring it; quobix-pack then refuses that target.
#
# Sets QUOBIX_TARGETS (the architectures built) and QUOBIX_TARGET_DIR_<arch>.
include(ExternalProject)

set(QUOBIX_TARGETS "")
set(QUOBIX_TARGET_ROOT ${PROJECT_BINARY_DIR}/targets)

function(quobix_add_target arch gcc_prefix packages)
  set(missing "")
  find_program(QUOBIX_${arch}_GCC ${gcc_prefix}gcc)
  if(NOT QUOBIX_${arch}_GCC)
    list(APPEND missing "${gcc_prefix}gcc")
  endif()
  foreach(file IN ITEMS
      /usr/lib/${arch}-linux-musl/musl-gcc.specs
      /usr/lib/${arch}-linux-gnu/libzstd.a
      /usr/lib/${arch}-linux-gnu/libz.a)
    if(NOT EXISTS ${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(WARNING "No ${arch} launcher: ${missing_text} not found. "
      "Install the Debian packages ${packages} (scripts/bootstrap does) and configure again; "
      "until then quobix-pack refuses --target ${arch}.")
    return()
  endif()

  set(dir ${QUOBIX_TARGET_ROOT}/${arch})
  ExternalProject_Add(launcher-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/musl-${arch}.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DQUOBIX_WERROR=${QUOBIX_WERROR}
    INSTALL_COMMAND ""
    # The sub-build tracks its own sources; its build step always runs so that
    # an edit of the launcher reaches every target.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${dir}/quobix-launcher ${dir}/quobix-probe ${dir}/quobix-errtext)
  set(QUOBIX_TARGET_DIR_${arch} ${dir} PARENT_SCOPE)
  set(QUOBIX_TARGETS ${QUOBIX_TARGETS} ${arch} PARENT_SCOPE)
endfunction()

quobix_add_target(x86_64 x86_64-linux-gnu- "musl-tools libzstd-dev zlib1g-dev")
quobix_add_target(aarch64 aarch64-linux-gnu-
  "g++-aarch64-linux-gnu musl-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64")
