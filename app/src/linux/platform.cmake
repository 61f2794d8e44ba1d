# The Linux pieces of the launcher: the platform functions the back end
# calls (platform.hpp) and the WebKitGTK window shell (shell.hpp's run).
# Included from app/CMakeLists.txt, which picks this folder.

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1 gtk+-3.0)

set(KIV_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_start_game.cpp)

set(KIV_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/webkit_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webkit_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webkit_rendering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webkit_scheme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webkit_shell.cpp)
set(KIV_SHELL_LIBRARIES PkgConfig::WEBKIT)
