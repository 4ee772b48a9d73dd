# Command channel: the metrics report of command 22. Thread-pool mode 1 and
# mode 2 run in separate executables (the mode is fixed for a process).
tarn_add_gtest(NAME cmd_metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_metrics_test.cpp
  LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control dep::glib dep::tinyxml2)
target_include_directories(cmd_metrics_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(cmd_metrics_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(cmd_metrics_test tarn_dispatcher tarn_recorder_sensor)

tarn_add_gtest(NAME cmd_metrics_mode2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_metrics_mode2_test.cpp
  LIBS tarn_cmdhandler_core dep::glib)
target_include_directories(cmd_metrics_mode2_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
