# Page tests: the real page in Debian's Chromium, driven by playwright-core
# from Node's test runner, with a test host bridge that runs vl-invoke.
# One CTest test per *.test.mjs file, label "page". The npm packages come
# from `scripts/deps.sh --test` (npm ci in tests/page).
find_program(VL_NODE NAMES node nodejs)
if(NOT VL_NODE)
  message(STATUS "node not found: page tests are not registered")
  return()
endif()

file(GLOB VL_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/page/*.test.mjs)
foreach(file IN LISTS VL_PAGE_TESTS)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME page_${name}
    COMMAND ${VL_NODE} --test --test-reporter=spec ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/page)
  set_tests_properties(page_${name} PROPERTIES
    LABELS page
    TIMEOUT 600
    ENVIRONMENT "VL_INVOKE=$<TARGET_FILE:vl-invoke>;VL_PAGE_BUILT=${VL_PAGE_BUILT_DIR};PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")
endforeach()
