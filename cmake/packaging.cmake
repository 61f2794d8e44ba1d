# Packages from `cmake --install` / CPack:
#   cpack -G TGZ  the launcher's bundle, kiv-wardens/, as the one top-level
#                 directory (what a launcher update replaces), with its
#                 desktop entry, AppStream metadata and icons under share/
#   cpack -G DEB  kivpatch, the command, for publishers' build machines
# Each generator packs one install component (packaging_components.cmake).

set(KIV_BUNDLE_PARENT "/opt" CACHE PATH "Where players unpack the launcher bundle; its desktop entry runs <this>/kiv-wardens/kiv-wardens")
set(KIV_HOMEPAGE "https://kivwardens.example" CACHE STRING "The game's web site, for the AppStream metadata")
set(KIV_PRODUCT_NAME "Kiv Wardens")
# SOURCE_DATE_EPOCH, when set, keeps the metadata reproducible.
string(TIMESTAMP KIV_RELEASE_DATE "%Y-%m-%d" UTC)

if(KIV_BUILD_APP)
  set(share ${KIV_PACKAGE_NAME}/share)
  configure_file(${PROJECT_SOURCE_DIR}/app/packaging/launcher.desktop.in
                 ${PROJECT_BINARY_DIR}/packaging/${KIV_IDENTIFIER}.desktop @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/packaging/launcher.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/packaging/${KIV_IDENTIFIER}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${KIV_IDENTIFIER}.desktop DESTINATION ${share}/applications COMPONENT launcher)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${KIV_IDENTIFIER}.metainfo.xml DESTINATION ${share}/metainfo COMPONENT launcher)
  foreach(size 32x32 128x128)
    install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${size}.png DESTINATION ${share}/icons/hicolor/${size}/apps
            RENAME ${KIV_IDENTIFIER}.png COMPONENT launcher)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/128x128@2x.png DESTINATION ${share}/icons/hicolor/256x256/apps
          RENAME ${KIV_IDENTIFIER}.png COMPONENT launcher)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/icon.svg DESTINATION ${share}/icons/hicolor/scalable/apps
          RENAME ${KIV_IDENTIFIER}.svg COMPONENT launcher)
endif()

# The .deb's own documents: Debian asks every package for its copyright
# and a changelog under /usr/share/doc/<package>.
set(doc ${PROJECT_BINARY_DIR}/packaging/kivpatch-doc)
file(MAKE_DIRECTORY ${doc})
configure_file(${PROJECT_SOURCE_DIR}/cli/packaging/copyright ${doc}/copyright COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/cli/packaging/changelog.in ${doc}/changelog @ONLY)
# Made while configuring, so that packing needs no build target of its own.
execute_process(COMMAND gzip -9 -n -c ${doc}/changelog OUTPUT_FILE ${doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION share/doc/kivpatch COMPONENT kivpatch)

# Everything the packages hold, in one target: cpack packs what is built
# and stops at the first file that is not (the manual page is no part of
# the command's own target).
add_custom_target(package_contents)
add_dependencies(package_contents kivpatch_cli)
if(TARGET kivpatch_man)
  add_dependencies(package_contents kivpatch_man)
endif()
if(KIV_BUILD_APP)
  add_dependencies(package_contents ${KIV_PACKAGE_NAME})
endif()

set(CPACK_PACKAGE_NAME ${KIV_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "${KIV_PRODUCT_NAME}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kiv Wardens publishing <publishing@kivwardens.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Game launcher and patch engine of ${KIV_PRODUCT_NAME}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging_components.cmake)

# Archive: the launcher bundle alone, its directory at the top.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_LAUNCHER_FILE_NAME "${KIV_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")

# Debian: kivpatch alone, under /usr.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_KIVPATCH_PACKAGE_NAME kivpatch)
set(CPACK_DEBIAN_KIVPATCH_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KIV_HOMEPAGE})
# publish --sign runs minisign; everything else works without it.
set(CPACK_DEBIAN_KIVPATCH_PACKAGE_RECOMMENDS minisign)
# The package's one-line summary is set for the DEB generator in
# packaging_components.cmake; CPack puts it above this text.
set(CPACK_COMPONENT_KIVPATCH_DESCRIPTION "kivpatch turns a game's build directory into a release in a chunk store
(zstd chunks named by their BLAKE3 digest, a JSON manifest per platform)
and installs, updates, checks and repairs an install directory from such
a store over HTTPS, with the same engine as the Kiv Wardens launcher.
Releases are signed with minisign (publish --sign) and checked against
a public key (check and update --pubkey).
.
This package holds only the kivpatch command, its manual page
kivpatch(1) and its bash completion; the launcher is shipped as an
archive of its own.")

include(CPack)
