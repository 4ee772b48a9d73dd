# The scan control module: its functions called directly, with the engine and
# cloud-rating stand-ins linked in.
tarn_add_gtest(NAME scanctrl_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_module_test.cpp
  LIBS tarn_scanctrl_parts zenta zenta_testio tarn_pelk)
target_include_directories(scanctrl_module_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests
  ${CMAKE_CURRENT_LIST_DIR}/../../binding/tests)
target_compile_definitions(scanctrl_module_test PRIVATE ENGINE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/../../binding/tests/fixtures/engine")

# The module loaded by the module manager with the dispatcher, the fake
# inventory module and the real-time scan recorder, and the command server
# of this process. The module's XQ references resolve from the process.
tarn_add_gtest(NAME scanctrl_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_e2e_test.cpp
  LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control zenta_testio -Wl,--no-as-needed zenta
       -Wl,--as-needed dep::glib ${CMAKE_DL_LIBS})
target_include_directories(scanctrl_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests
  ${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/tests ${CMAKE_CURRENT_LIST_DIR}/../../tables)
target_compile_definitions(scanctrl_e2e_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(scanctrl_e2e_test tarn_dispatcher tarn_scanctrl tarn_fakeinv tarn_recorder_rtscan tarn_pelk)
