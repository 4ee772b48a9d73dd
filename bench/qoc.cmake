# Policy compiler: compile time and peak memory of generated policies beside
# expat's own parse of the same text.
if(TARGET qoc_compiler)
  find_package(Python3 COMPONENTS Interpreter)
  find_program(XMLWF_EXECUTABLE xmlwf)
  tarn_add_bench(NAME qoc_bench SOURCES qoc_bench.cpp LIBS qoc_compiler dep::expat)
  target_compile_definitions(qoc_bench PRIVATE
    QOC_BIN="$<TARGET_FILE:qoc>"
    QOC_GEN_POLICY="${CMAKE_SOURCE_DIR}/qox/tools/gen_policy.py"
    PYTHON3="${Python3_EXECUTABLE}"
    XMLWF="${XMLWF_EXECUTABLE}")
  add_dependencies(qoc_bench qoc)
endif()
