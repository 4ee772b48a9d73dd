# Engine binding: scans through am_engine_scanfile_local beside a direct
# stand-in loop, and libclamav as a reference when present.
tarn_add_bench(NAME am_engine_scan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_scan_bench.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio)
if(TARGET dep::clamav)
  target_link_libraries(am_engine_scan_bench PRIVATE dep::clamav)
  target_compile_definitions(am_engine_scan_bench PRIVATE TARN_BENCH_CLAMAV)
endif()
