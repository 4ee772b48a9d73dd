# Command 22 with the real inventory module answering the metrics query
# (its folder is configured after this one: no TARGET checks here).
tarn_add_gtest(NAME cmd_metrics_metainv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_metrics_metainv_test.cpp
  LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control tarn_utilMetaInv qoinveng
       -Wl,--no-as-needed zenta -Wl,--as-needed dep::glib)
target_include_directories(cmd_metrics_metainv_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(cmd_metrics_metainv_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(cmd_metrics_metainv_test tarn_dispatcher tarn_metainv)
