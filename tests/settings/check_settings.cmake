# Runs the launcher's settings check alone, in script mode:
#   cmake -DKIV_CONTENT_URL=… -DKIV_CONTENT_PUBKEY=… -DKIV_UPDATE_URL=… -DKIV_UPDATE_PUBKEY=… -P check_settings.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/launcher_settings.cmake)
kiv_check_launcher_settings()
