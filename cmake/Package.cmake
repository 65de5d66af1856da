# Installation and release archives. The layout under the prefix:
#   bin/quobix-pack
#   lib/quobix/<arch>/quobix-launcher   one static launcher per target built
# quobix-pack finds the launchers relative to its own real location, so the
# prefix can be moved or unpacked anywhere. The native glibc launcher of this
# build is a test artifact and is not installed.
include(GNUInstallDirs)

install(TARGETS quobix-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(arch IN LISTS QUOBIX_TARGETS)
  install(PROGRAMS ${QUOBIX_TARGET_DIR_${arch}}/quobix-launcher DESTINATION lib/quobix/${arch})
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME quobix)
set(CPACK_PACKAGE_VENDOR "Quobix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Packs an application directory into one static executable file")
set(CPACK_PACKAGE_CONTACT "Quobix developers <quobix@localhost>")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_FILE_NAME "quobix-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# quobix-pack needs the shared libzstd; the launchers need nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
