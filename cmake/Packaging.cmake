# "scripts/package" (cpack in the build folder) makes a Debian package and a
# tarball of the install rules: both bundles, the two tools and INSTALL.txt.
# The package installs into /usr; the tarball holds lib/, bin/ and share/.
# Only the shipping build is packaged.
if(MARLUNE_SANITIZERS OR NOT MARLUNE_BUILD_LV2)
    return()
endif()

set(CPACK_PACKAGE_NAME "marlune-orvane")
set(CPACK_PACKAGE_VENDOR "Marlune")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Marlune Orvane software instrument (VST3 and LV2)")
set(CPACK_PACKAGE_DESCRIPTION
    "Plays a MIDI performance captured in the host through the Marlune render service and plays the rendered take back in place. Includes the local render service (marlune-service) and the command-line renderer (marlune-render).")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL plugins tools docs)

# The tarball also carries INSTALL.txt at its top, where someone unpacking it looks.
set(MARLUNE_TARBALL_EXTRAS "${CMAKE_BINARY_DIR}/tarball-extras")
file(COPY "${MARLUNE_INSTALL_TEXT}" DESTINATION "${MARLUNE_TARBALL_EXTRAS}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/CPackPerGenerator.cmake.in"
               "${CMAKE_BINARY_DIR}/CPackPerGenerator.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackPerGenerator.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Marlune")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# The linked libraries come from dpkg-shlibdeps; the X11 client libraries are
# opened by the framework at run time, so no tool can see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1")
# Opening folders and the sign-in page, a font for the editor, native file dialogs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")

include(CPack)
