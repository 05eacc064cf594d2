# Benchmark reference programs (bench/run.sh builds them on demand). Never
# part of the default build or of the tests.
option(VL_BENCH "Build the benchmark reference programs" OFF)

if(VL_BENCH)
  add_executable(vl-bench-ref bench/ref/vl_bench_ref.cpp)
  target_link_libraries(vl-bench-ref PRIVATE vl_archive OpenSSL::Crypto PkgConfig::DEFLATE Threads::Threads)
endif()
