# Policy compiler: automaton build and scan against Hyperscan, filter file
# write/read against plain SHA-1.
tarn_add_bench(NAME qox_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qox_automaton_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qox_filter_file_bench.cpp
  LIBS qoc_core dep::openssl)
if(TARGET dep::hyperscan)
  target_link_libraries(qox_bench PRIVATE dep::hyperscan)
  target_compile_definitions(qox_bench PRIVATE QOX_BENCH_HYPERSCAN)
endif()
