# Debian package of what cmake --install puts in place: run cpack in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnevistol)
set(CPACK_PACKAGE_VENDOR QUARNEVISTOL)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trainer for understanding spoken foreign language")
set(CPACK_PACKAGE_DESCRIPTION
  "Plays a short excerpt of a sound file of foreign speech, then a longer one that contains\n\
it; the learner presses FOUND! when the short excerpt comes round again. Ships a few\n\
minutes of German, French and Spanish speech to try it with.")
set(CPACK_PACKAGE_CONTACT "QUARNEVISTOL developers <quarnevistol@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
# Library packages from what the program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
