# Policy compiler: automaton build and scan against Hyperscan, a whole qoc run
# at 100,000 patterns, filter file write/read against plain SHA-1.
tarn_add_bench(NAME qox_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qox_automaton_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qox_filter_file_bench.cpp
  LIBS qoc_core dep::openssl)
if(TARGET dep::hyperscan)
  target_link_libraries(qox_bench PRIVATE dep::hyperscan)
  target_compile_definitions(qox_bench PRIVATE QOX_BENCH_HYPERSCAN)
endif()
if(TARGET qoc)
  find_package(Python3 COMPONENTS Interpreter)
  target_compile_definitions(qox_bench PRIVATE
    QOC_BIN="$<TARGET_FILE:qoc>"
    QOC_GEN_PAYLOAD="${CMAKE_SOURCE_DIR}/qox/tools/gen_payload_policy.py"
    PYTHON3="${Python3_EXECUTABLE}")
  add_dependencies(qox_bench qoc)
endif()
