# Unit tests: one GoogleTest program per engine layer, each a folder of
# tests/unit/, so a layer's tests build without the others.
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(VL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# Files that fixture scripts make, once per build tree: the test `fixture_NAME`
# makes build/fixtures/NAME before any test that requires `vl_NAME`, and
# the tests read them through vltest::fixture(). gtest_discover_tests runs
# every test as a process of its own, so a script run from a test suite's
# set-up would run once per test.
set(VL_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
function(vl_fixture name script)
  add_test(NAME fixture_${name}
           COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/support/make_fixture.py --fresh
                   ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${VL_FIXTURE_DIR}/${name})
  set_tests_properties(fixture_${name} PROPERTIES FIXTURES_SETUP vl_${name} LABELS fixture TIMEOUT 300)
endfunction()
vl_fixture(zips tests/unit/zip/make_zips.py)
vl_fixture(arcs tests/unit/arc/make_arcs.py)
vl_fixture(zip_interop tests/faults/zip_interop.py)
vl_fixture(zip_framing tests/faults/zip_framing.py)

# What every test program is compiled with (the support code reads these).
function(vl_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    VL_INVOKE_PATH="$<TARGET_FILE:vl-invoke>"
    VL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    VL_SYSTEM_PYTHON="${VL_SYSTEM_PYTHON}"
    VL_FIXTURE_DIR="${VL_FIXTURE_DIR}")
endfunction()

# The helpers every test program shares, compiled once rather than once per
# program.
add_library(vl_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/support/support.cpp)
target_include_directories(vl_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit)
vl_test_definitions(vl_test_support)

# Tests that, under the sanitizers, spend half a minute to a minute each
# re-checking a large byte count or deriving keys many times, where the
# sanitizer tree's other tests already walk the same code with small inputs
# (a byte past each threshold and the cancel points stay in: BigFiles,
# VlExtract, EngineRun): the label
# `slow_asan` instead of their program's own. The normal tree runs them in
# every run; the sanitizer tree only in `scripts/test.sh --all`. Each entry
# is a GoogleTest filter pattern.
set(VL_SLOW_UNDER_SANITIZERS
  ReadFileLimited.EndlessDeviceStopsAtTheLimit          # 500 MiB of /dev/zero
  ReadFileLimited.LimitIsTestedOnTheReportedSize        # a 500 MiB sparse file read whole
  VleCommands.RoundTripAtSizesAroundTheBuffer           # 27 key derivations, 50 MiB
  Bombs.ShortVleFiles)                                  # 96 runs, 16 key derivations
list(JOIN VL_SLOW_UNDER_SANITIZERS ":" VL_SLOW_FILTER)

# gtest_discover_tests for `target`, whose tests carry `label` (one label: a
# list would not survive the discovery's properties) and the remaining
# properties; those in VL_SLOW_UNDER_SANITIZERS carry `slow_asan` instead.
# EXCLUDE leaves tests out (a GoogleTest filter's negative part).
function(vl_discover_tests target label)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "EXCLUDE" "PROPERTIES")
  set(out "${VL_SLOW_FILTER}")
  if(ARG_EXCLUDE)
    string(APPEND out ":${ARG_EXCLUDE}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "*-${out}"
                       PROPERTIES LABELS ${label} ${ARG_PROPERTIES})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${VL_SLOW_FILTER}-${ARG_EXCLUDE}"
                       PROPERTIES LABELS slow_asan ${ARG_PROPERTIES})
endfunction()

# vl_unit_tests(NAME LIBRARIES... [FIXTURE fixture])
function(vl_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "FIXTURE" "")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS} vl_test_support GTest::gtest GTest::gtest_main)
  vl_test_definitions(test_${name})
  add_dependencies(test_${name} vl-invoke)
  set(properties "")
  if(ARG_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED ${ARG_FIXTURE})
  endif()
  vl_discover_tests(test_${name} unit PROPERTIES ${properties})
endfunction()

vl_unit_tests(base vl_base)
vl_unit_tests(crypto vl_crypto)
vl_unit_tests(archive vl_archive)
vl_unit_tests(zip vl_zip FIXTURE vl_zips)
vl_unit_tests(arc vl_arc FIXTURE vl_arcs)
vl_unit_tests(engine vl_engine FIXTURE vl_arcs)
vl_unit_tests(sevenz vl_sevenz)
target_compile_definitions(test_sevenz PRIVATE VL_7Z_HELPER="$<TARGET_FILE:vorla-7z-helper>")
add_dependencies(test_sevenz vorla-7z-helper)
vl_unit_tests(bridge vl_bridge nlohmann_json::nlohmann_json FIXTURE vl_zips)

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/page/page.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/window/window.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/keyring/keyring.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/faults.cmake OPTIONAL)

# The folders stay layers: no folder includes one above or beside it.
# The command line for people, through pipes and a pseudo-terminal.
add_test(NAME cli COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/test_cli.py ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(cli PROPERTIES LABELS unit TIMEOUT 600)

add_test(NAME layers COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/check_layers.py)
set_tests_properties(layers PROPERTIES LABELS unit)

# The Debian package: its files, dependencies, launcher and file types.
if(VL_GUI)
  add_test(NAME package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/package_test.sh
           ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
  # The file managers' menus, run as each file manager runs them.
  add_test(NAME menus COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/test_menus.py
           ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(menus PROPERTIES LABELS unit TIMEOUT 120)
endif()
