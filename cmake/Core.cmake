# The launcher core is C++ without its standard library: no exceptions, no
# RTTI, and -nostdinc++ so that including any C++ standard header fails to
# compile. Only C library headers, <zstd.h> and <zlib.h> are reachable, which
# is what lets the launcher link fully static against musl.
set(QUOBIX_CORE_OPTIONS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
  ${QUOBIX_WARNING_OPTIONS})

function(quobix_core_target target)
  target_compile_options(${target} PRIVATE ${QUOBIX_CORE_OPTIONS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
