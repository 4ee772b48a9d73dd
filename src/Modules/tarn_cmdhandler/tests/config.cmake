# Configuration store and converters: the converter tables, and commands 1
# and 2 with the reload against the dispatcher and the recorders.
set(_cfg_samples ${CMAKE_CURRENT_LIST_DIR}/../samples)

tarn_add_gtest(NAME cmd_convert_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  LIBS tarn_cmdhandler_core dep::glib)
target_include_directories(cmd_convert_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(cmd_convert_test PRIVATE TARN_CMD_SAMPLES_DIR="${_cfg_samples}")
