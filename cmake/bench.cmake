# Benchmark reference programs (bench/run.sh builds them on demand). Never
# part of the default build or of the tests.
option(VL_BENCH "Build the benchmark reference programs" OFF)

if(VL_BENCH)
  add_executable(vl-bench-ref bench/ref/vl_bench_ref.cpp)
  target_link_libraries(vl-bench-ref PRIVATE vl_archive OpenSSL::Crypto PkgConfig::DEFLATE Threads::Threads)
  # The 7z helper without its confinement, for the row that shows what the
  # confinement costs (bench/bench.py points VORLA_7Z_HELPER at it). Its
  # name is not one the program looks for.
  add_executable(vl-bench-7z-helper-unconfined src/sevenz/helper/main.cpp src/sevenz/helper/sandbox.cpp
                 src/sevenz/protocol.cpp)
  target_include_directories(vl-bench-7z-helper-unconfined PRIVATE src)
  target_compile_definitions(vl-bench-7z-helper-unconfined PRIVATE VL_HELPER_UNCONFINED)
  target_link_libraries(vl-bench-7z-helper-unconfined PRIVATE PkgConfig::SECCOMP ${CMAKE_DL_LIBS})
endif()
