# The launcher executable: start-up, the WebKitGTK window shell and the
# embedded page. Included from app/CMakeLists.txt after kiv_backend.

if(NOT KIV_PLATFORM_DIR STREQUAL "linux")
  return()
endif()

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
include(${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake)

# The page's seven files and the window icon, compiled in.
kiv_embed_assets(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
  UI_DIR ${PROJECT_SOURCE_DIR}/ui
  ICON ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba
  FILES index.html launcher.js launcher.css
        fonts/cinzel-700.woff2 fonts/source-sans-3-600.woff2
        fonts/OFL-Cinzel.txt fonts/OFL-SourceSans3.txt)
add_library(kiv_assets STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/assets/assets.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
target_include_directories(kiv_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(kiv_assets PUBLIC kivpatch::kivpatch PRIVATE PkgConfig::BROTLIDEC fmt::fmt)
target_compile_options(kiv_assets PRIVATE -Wall -Wextra)

# The shell needs the seam (shell.hpp, platform.hpp) but not the compiled-in
# settings, so one build of it serves every launcher variant; each
# executable links the back end after it.
file(GLOB KIV_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/webkit_*.cpp)
add_library(kiv_webkit_shell STATIC ${KIV_SHELL_SOURCES})
target_include_directories(kiv_webkit_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(kiv_webkit_shell PUBLIC kiv_assets PkgConfig::WEBKIT kivpatch::kivpatch PRIVATE simdjson::simdjson fmt::fmt)
target_compile_options(kiv_webkit_shell PRIVATE -Wall -Wextra)

# kiv_add_launcher(<target> [CONTENT_URL <url>] [EXTRA_CA_FILE <file>])
#
# A launcher executable. A variant with settings of its own (the window
# test) gets only its own settings file; the back end and the shell are
# the same build for every variant.
function(kiv_add_launcher target)
  cmake_parse_arguments(ARG "" "CONTENT_URL;EXTRA_CA_FILE" "" ${ARGN})
  add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main.cpp)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT DEFINED ARG_CONTENT_URL AND NOT DEFINED ARG_EXTRA_CA_FILE)
    set(config kiv_config)
  else()
    set(config ${target}_config)
    kiv_add_config(${config} ${ARGN})
  endif()
  target_link_libraries(${target} PRIVATE kiv_webkit_shell kiv_backend ${config} fmt::fmt)
endfunction()

kiv_add_launcher(${KIV_PACKAGE_NAME})

# The bundle: a directory named like the executable it holds, with the
# version it was built as. A launcher update replaces it as a whole, and
# only a directory laid out like this counts as one.
install(TARGETS ${KIV_PACKAGE_NAME} RUNTIME DESTINATION ${KIV_PACKAGE_NAME})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VERSION DESTINATION ${KIV_PACKAGE_NAME})
