# Unit tests: one GoogleTest program per engine layer, each a folder of
# tests/unit/, so a layer's tests build without the others.
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(VL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

function(vl_unit_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/support/support.cpp)
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit)
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VL_INVOKE_PATH="$<TARGET_FILE:vl-invoke>"
    VL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VL_SYSTEM_PYTHON="${VL_SYSTEM_PYTHON}")
  add_dependencies(test_${name} vl-invoke)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

vl_unit_tests(base vl_base)
vl_unit_tests(crypto vl_crypto)
vl_unit_tests(archive vl_archive)
vl_unit_tests(zip vl_zip)
vl_unit_tests(arc vl_arc)
vl_unit_tests(engine vl_engine)
vl_unit_tests(bridge vl_bridge nlohmann_json::nlohmann_json)

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/page/page.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/window/window.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/faults.cmake OPTIONAL)

# The folders stay layers: no folder includes one above or beside it.
add_test(NAME layers COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/check_layers.py)
set_tests_properties(layers PROPERTIES LABELS unit)

# The Debian package: its files, dependencies, launcher and file types.
if(VL_GUI)
  add_test(NAME package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/package_test.sh
           ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
endif()
