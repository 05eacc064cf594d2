# What the page knows of the engine (assets/kinds.js: extension kinds,
# failure codes, limits, archive suffixes, version), generated from the
# engine's own tables into the build tree: the page tests serve it next to
# web/, and the desktop program stores it with the page set.
add_executable(vl-kinds tools/gen_kinds.cpp)
target_link_libraries(vl-kinds PRIVATE vl_engine)
target_compile_definitions(vl-kinds PRIVATE VL_VERSION="${PROJECT_VERSION}")

set(VL_PAGE_BUILT_DIR ${CMAKE_CURRENT_BINARY_DIR}/page)
set(VL_PAGE_BUILT_FILES assets/kinds.js)
add_custom_command(OUTPUT ${VL_PAGE_BUILT_DIR}/assets/kinds.js
  COMMAND vl-kinds ${VL_PAGE_BUILT_DIR}/assets/kinds.js
  DEPENDS vl-kinds
  COMMENT "Generating the page's table of engine facts"
  VERBATIM)
add_custom_target(vl_page_built ALL DEPENDS ${VL_PAGE_BUILT_DIR}/assets/kinds.js)
