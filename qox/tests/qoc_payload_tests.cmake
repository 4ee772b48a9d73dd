# Tests of the payload compiler (included from qox/qoc_payload.cmake).
set(QOC2_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
tarn_add_gtest(NAME qoc_payload_test
  SOURCES ${QOC2_TEST_DIR}/qoc_payload_test.cpp ${QOC2_TEST_DIR}/payload_walker.cpp
          ${QOC2_TEST_DIR}/qoc_test_util.cpp
  LIBS qoc_compiler)
target_include_directories(qoc_payload_test PRIVATE ${QOC2_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/src)

find_package(Python3 COMPONENTS Interpreter)
tarn_add_gtest(NAME qoc_payload_cli_test
  SOURCES ${QOC2_TEST_DIR}/qoc_payload_cli_test.cpp ${QOC2_TEST_DIR}/payload_walker.cpp ${QOC2_TEST_DIR}/test_util.cpp
  LIBS qoc_core)
target_include_directories(qoc_payload_cli_test PRIVATE ${QOC2_TEST_DIR})
target_compile_definitions(qoc_payload_cli_test PRIVATE
  QOC_BIN="$<TARGET_FILE:qoc>"
  QOC_GEN_PAYLOAD="${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_payload_policy.py"
  PYTHON3="${Python3_EXECUTABLE}")
add_dependencies(qoc_payload_cli_test qoc)
