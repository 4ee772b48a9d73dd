# Tests of the policy compiler qoc (included from qox/qoc.cmake).
set(QOC_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The tests encipher their policies with the package's encipherer.
add_library(qoc_testcrypt INTERFACE)
target_link_libraries(qoc_testcrypt INTERFACE qoc_crypt)

find_package(Python3 COMPONENTS Interpreter)

tarn_add_gtest(NAME qoc_compile_test
  SOURCES ${QOC_TEST_DIR}/qoc_compile_test.cpp ${QOC_TEST_DIR}/qoc_sysset_test.cpp ${QOC_TEST_DIR}/qoc_packet_test.cpp
          ${QOC_TEST_DIR}/qoc_test_util.cpp ${QOC_TEST_DIR}/test_util.cpp
  LIBS qoc_testcrypt)
target_include_directories(qoc_compile_test PRIVATE ${QOC_TEST_DIR})

tarn_add_gtest(NAME qoc_cli_test
  SOURCES ${QOC_TEST_DIR}/qoc_cli_test.cpp ${QOC_TEST_DIR}/qoc_test_util.cpp ${QOC_TEST_DIR}/test_util.cpp
  LIBS qoc_testcrypt)
target_include_directories(qoc_cli_test PRIVATE ${QOC_TEST_DIR})
target_compile_definitions(qoc_cli_test PRIVATE
  QOC_BIN="$<TARGET_FILE:qoc>" QOFC_FAKE_BIN="$<TARGET_FILE:qofc_fakedrv>"
  QOC_FIXTURES="${QOC_TEST_DIR}/qoc_fixtures" QOC_GEN_POLICY="${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_policy.py"
  PYTHON3="${Python3_EXECUTABLE}")
add_dependencies(qoc_cli_test qoc qofc_fakedrv qoc_encrypt)
target_compile_definitions(qoc_cli_test PRIVATE QOC_ENCRYPT_BIN="$<TARGET_FILE:qoc_encrypt>")
