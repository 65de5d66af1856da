# The warning options of every target. -Werror only where the project's own
# scripts and CI ask for it (QUOBIX_WERROR=ON, as scripts/test does): a user's
# plain build must not fail on a new compiler's new or false warning.
option(QUOBIX_WERROR "Treat warnings as errors" OFF)

set(QUOBIX_WARNING_OPTIONS -Wall -Wextra)
if(QUOBIX_WERROR)
  list(APPEND QUOBIX_WARNING_OPTIONS -Werror)
endif()

# For the code on the C++ standard library (the packer and the tests): GCC 12
# at -O3 warns of overlapping copies inside std::string's own code
# (char_traits.h) on plain concatenations, where none can happen
# (-Wrestrict). The launcher core has no std::string and keeps the warning.
set(QUOBIX_STD_WARNING_OPTIONS ${QUOBIX_WARNING_OPTIONS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUOBIX_STD_WARNING_OPTIONS -Wno-restrict)
endif()
