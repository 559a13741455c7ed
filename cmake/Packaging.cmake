# Debian package of what cmake --install puts in place: run cpack in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnevistol)
set(CPACK_PACKAGE_VENDOR QUARNEVISTOL)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trainer for understanding spoken foreign language")
# Lines of at most 80 characters, as dpkg and the package tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "Plays a short excerpt of a sound file of foreign speech, then a longer\n\
one that contains it; the learner presses FOUND! when the short excerpt\n\
comes round again. Ships a few minutes of German, French and Spanish\n\
speech to try it with.")
# The project has no mail address yet; the reserved .invalid domain says so (see README).
set(CPACK_PACKAGE_CONTACT "The QUARNEVISTOL developers <nobody@quarnevistol.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
# The package ships the program without its debug information.
set(CPACK_STRIP_FILES ON)
# Everything is installed without a component name ("Unspecified"). Packaging it by that name
# makes cpack's install write its own install_manifest_Unspecified.txt, so it leaves the build
# folder's install_manifest.txt, the record of the user's own install, alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};Unspecified;/")
# Library packages from what the program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's Wayland platform plugin, so a Wayland desktop runs the program natively, not through
# XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-wayland)
include(CPack)
