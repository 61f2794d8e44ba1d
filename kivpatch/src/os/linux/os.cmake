# The Linux implementation of the engine's system calls (kivpatch/os.hpp).
# Included from the top-level CMakeLists.txt, which picks this folder.
set(KIV_OS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/os.cpp)
