# Tests of the payload compiler (included from qox/qoc_payload.cmake).
set(QOC2_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
tarn_add_gtest(NAME qoc_payload_test
  SOURCES ${QOC2_TEST_DIR}/qoc_payload_test.cpp ${QOC2_TEST_DIR}/payload_walker.cpp
          ${QOC2_TEST_DIR}/qoc_test_util.cpp
  LIBS qoc_compiler)
target_include_directories(qoc_payload_test PRIVATE ${QOC2_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/src)
