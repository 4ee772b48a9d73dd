# Payload compiler: compile time and peak memory with 1k, 10k and 100k
# payload patterns, and the connection-type analysis (sweep against the
# per-port scan).
if(TARGET qoc_compiler)
  find_package(Python3 COMPONENTS Interpreter)
  tarn_add_bench(NAME qoc2_bench SOURCES qoc2_bench.cpp LIBS qoc_compiler)
  target_compile_definitions(qoc2_bench PRIVATE
    QOC_BIN="$<TARGET_FILE:qoc>"
    QOC_GEN_PAYLOAD="${CMAKE_SOURCE_DIR}/qox/tools/gen_payload_policy.py"
    PYTHON3="${Python3_EXECUTABLE}")
  add_dependencies(qoc2_bench qoc)
endif()
