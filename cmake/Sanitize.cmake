# Sanitizer and fuzzing builds, one option each; both off in the normal build.
#
# QUOBIX_SANITIZE=ON instruments every target of the build, the launcher and
# the programs the end-to-end suites pack included, with AddressSanitizer and
# UndefinedBehaviorSanitizer; the first report ends the process. The options
# go to the link of every executable too: the launcher links through the C
# driver (LINKER_LANGUAGE C), and only an explicit -fsanitize on its link line
# brings the sanitizer runtime in. scripts/test-sanitizers builds and runs this.
#
# QUOBIX_FUZZ=ON (clang only) adds the libFuzzer target over the payload path,
# tests/fuzz. Its harness and replay exist in every build; only the fuzzing
# engine needs clang.
option(QUOBIX_SANITIZE "Build every target with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUOBIX_FUZZ "Build the libFuzzer target over the payload path (clang)" OFF)

if(QUOBIX_SANITIZE)
  set(QUOBIX_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${QUOBIX_SANITIZE_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees the sanitizers' extra branches and warns of
    # values "maybe used uninitialized" inside the C++ library (std::regex,
    # std::function); -Werror would turn that into a failed build. The
    # normal build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUOBIX_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUOBIX_FUZZ needs clang (libFuzzer): configure with CC=clang-14 CXX=clang++-14")
endif()
