# Fault tests (label `faults`): failing file-system calls injected through an
# LD_PRELOAD shim, a process killed mid-write, bombs and forged sizes, and the
# replay of the fuzz targets over their crash fixtures and seed inputs.

# The shim must not carry the sanitizers itself: it is preloaded ahead of the
# sanitizer runtime, so it is built plain even in the sanitizer build.
add_library(vl_fault_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/fault_shim.c)
target_compile_options(vl_fault_shim PRIVATE -fno-sanitize=all)
target_link_options(vl_fault_shim PRIVATE -fno-sanitize=all)
target_link_libraries(vl_fault_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(vl_fault_shim PROPERTIES C_STANDARD 11)

file(GLOB VL_FAULT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/*_test.cpp)
add_executable(test_faults ${VL_FAULT_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/harness.cpp)
target_include_directories(test_faults PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/faults)
target_link_libraries(test_faults PRIVATE vl_test_support nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
vl_test_definitions(test_faults)
target_compile_definitions(test_faults PRIVATE
  VL_FAULT_SHIM="$<TARGET_FILE:vl_fault_shim>"
  VL_SANITIZED=$<BOOL:${VL_SANITIZE}>)
add_dependencies(test_faults vl-invoke vl_fault_shim)
# Suites named Heavy* (files of several GiB) and Zip64* (ZIP entries past
# 4 GiB, more than 65,535 entries) get the label `heavy` instead: left out
# of the quick run, run by `scripts/test.sh --all` in the normal tree. The
# default run covers each of their thresholds with inputs just past it, and
# the ZIP64 decisions with made-up sizes (tests/unit/zip/layout_test.cpp).
# The archives other tools make, in one fixture of two scripts (a list
# would not survive the discovery's properties).
set_property(TEST fixture_zip_interop fixture_zip_framing APPEND PROPERTY FIXTURES_SETUP vl_fault_archives)
vl_discover_tests(test_faults faults EXCLUDE "Heavy*:Zip64*" PROPERTIES FIXTURES_REQUIRED vl_fault_archives)
gtest_discover_tests(test_faults DISCOVERY_TIMEOUT 60 TEST_FILTER "Zip64*"
                     PROPERTIES LABELS heavy TIMEOUT 1800)
gtest_discover_tests(test_faults DISCOVERY_TIMEOUT 60 TEST_FILTER "Heavy*"
                     PROPERTIES LABELS heavy TIMEOUT 3600)

# Every fuzz target, built with the normal compiler around a small driver,
# replays the crash fixtures under tests/fixtures/<target>/ and the seed
# inputs that fuzz/make_seeds.py generates.
set(VL_SEED_DIR ${CMAKE_CURRENT_BINARY_DIR}/fuzz-seeds)
add_test(NAME fuzz_seeds COMMAND ${VL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/make_seeds.py ${VL_SEED_DIR})
set_tests_properties(fuzz_seeds PROPERTIES LABELS faults FIXTURES_SETUP vl_fuzz_seeds)
file(GLOB VL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${VL_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" short ${name})
  add_executable(replay_${short} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(replay_${short} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(replay_${short} PRIVATE vl_bridge vl_arc nlohmann_json::nlohmann_json)
  add_test(NAME replay_${short}
           COMMAND replay_${short} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/${short} ${VL_SEED_DIR}/${short})
  set_tests_properties(replay_${short} PROPERTIES LABELS faults FIXTURES_REQUIRED vl_fuzz_seeds)
endforeach()
