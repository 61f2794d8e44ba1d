# The warnings every target of ours compiles with: link kiv_warnings
# (PRIVATE). KIV_WERROR turns them into errors; CI sets it.
option(KIV_WERROR "Treat compiler warnings as errors" OFF)

add_library(kiv_warnings INTERFACE)
target_compile_options(kiv_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough -Wvla
  # GCC 12 warns about every designated initializer that leaves a member to
  # its default, which is what they are for here.
  -Wno-missing-field-initializers
  $<$<BOOL:${KIV_WERROR}>:-Werror>)
