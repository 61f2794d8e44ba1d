# Read by cpack for each generator: the archive is the launcher's bundle,
# the Debian package the command.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL kivpatch)
  # The Debian summary line: the command's, not the launcher's.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish and install game releases from content-addressed chunks")
  # The .deb installs under /usr; the archive is unpacked wherever the
  # player likes and keeps its paths relative.
  set(CPACK_SET_DESTDIR OFF)
else()
  set(CPACK_COMPONENTS_ALL launcher)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
