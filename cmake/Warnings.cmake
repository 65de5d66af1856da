# The warning options of every target. -Werror only where the project's own
# scripts and CI ask for it (QUOBIX_WERROR=ON, as scripts/test does): a user's
# plain build must not fail on a new compiler's new or false warning.
option(QUOBIX_WERROR "Treat warnings as errors" OFF)

set(QUOBIX_WARNING_OPTIONS -Wall -Wextra)
if(QUOBIX_WERROR)
  list(APPEND QUOBIX_WARNING_OPTIONS -Werror)
endif()
