# Read by cpack for each generator: the archive is the launcher's bundle,
# the Debian package the command.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL kivpatch)
  # The .deb installs under /usr; the archive is unpacked wherever the
  # player likes and keeps its paths relative.
  set(CPACK_SET_DESTDIR OFF)
else()
  set(CPACK_COMPONENTS_ALL launcher)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
