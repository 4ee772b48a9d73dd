# Configuration store and converters: the converter tables, and commands 1
# and 2 with the reload against the dispatcher and the recorders.
set(_cfg_samples ${CMAKE_CURRENT_LIST_DIR}/../samples)

tarn_add_gtest(NAME cmd_convert_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  LIBS tarn_cmdhandler_core dep::glib)
target_include_directories(cmd_convert_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(cmd_convert_test PRIVATE TARN_CMD_SAMPLES_DIR="${_cfg_samples}")

tarn_add_gtest(NAME cmd_config_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_store_test.cpp
  LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control dep::glib dep::tinyxml2)
target_include_directories(cmd_config_store_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(cmd_config_store_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  TARN_CMD_SAMPLES_DIR="${_cfg_samples}")
foreach(_m tarn_dispatcher tarn_probe_a tarn_recorder_ods tarn_recorder_rtscan tarn_recorder_sap tarn_recorder_recommend)
  if(TARGET ${_m})
    add_dependencies(cmd_config_store_test ${_m})
  endif()
endforeach()
