# The page's table of extension kinds (assets/kinds.js), generated from the
# engine's own lists into the build tree: the page tests serve it next to
# web/, and the desktop program stores it with the page set.
add_executable(vl-kinds tools/gen_kinds.cpp)
target_link_libraries(vl-kinds PRIVATE vl_archive)

set(VL_PAGE_BUILT_DIR ${CMAKE_CURRENT_BINARY_DIR}/page)
set(VL_PAGE_BUILT_FILES assets/kinds.js)
add_custom_command(OUTPUT ${VL_PAGE_BUILT_DIR}/assets/kinds.js
  COMMAND vl-kinds ${VL_PAGE_BUILT_DIR}/assets/kinds.js
  DEPENDS vl-kinds
  COMMENT "Generating the page's table of extension kinds"
  VERBATIM)
add_custom_target(vl_page_built ALL DEPENDS ${VL_PAGE_BUILT_DIR}/assets/kinds.js)
