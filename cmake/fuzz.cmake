# libFuzzer targets (clang only), one executable per fuzz/fuzz_*.cpp:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DVL_FUZZ=ON -DVL_GUI=OFF -DVL_TESTS=OFF
# or simply fuzz/run.sh SECONDS. The whole engine is built with coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, and with
# VL_FUZZING, which cuts the key derivation to one iteration so the fuzzers
# spend their time in the parsers.
if(VL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VL_FUZZ needs clang (libFuzzer), e.g. CC=clang-14 CXX=clang++-14")
  endif()
  # The flags variables are read when the build is generated, so they reach
  # the engine libraries defined before this file as well.
  set(vl_fuzz_flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  string(APPEND CMAKE_C_FLAGS " ${vl_fuzz_flags}")
  string(APPEND CMAKE_CXX_FLAGS " ${vl_fuzz_flags}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  add_compile_definitions(VL_FUZZING)

  file(GLOB vl_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(src ${vl_fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE vl_bridge vl_arc nlohmann_json::nlohmann_json)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
