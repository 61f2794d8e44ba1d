# Compiles the page's files into the launcher: a host tool compresses them
# with brotli and records the CSP hash sources of the scripts each HTML
# file loads, so editing the page needs no manual step.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_executable(kiv_embed_assets ${PROJECT_SOURCE_DIR}/app/tools/embed_assets.cpp)
target_link_libraries(kiv_embed_assets PRIVATE kiv_warnings kivpatch::kivpatch PkgConfig::BROTLIENC OpenSSL::Crypto fmt::fmt)

# kiv_embed_assets(OUTPUT <file.cpp> UI_DIR <dir> ICON <rgba file> FILES <relative paths>...)
function(kiv_embed_assets)
  cmake_parse_arguments(ARG "" "OUTPUT;UI_DIR;ICON" "FILES" ${ARGN})
  set(inputs "")
  foreach(file IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_UI_DIR}/${file})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND kiv_embed_assets ${ARG_OUTPUT} ${ARG_UI_DIR} ${ARG_ICON} ${ARG_FILES}
    DEPENDS kiv_embed_assets ${inputs} ${ARG_ICON}
    COMMENT "Embedding the page's files"
    VERBATIM)
endfunction()
