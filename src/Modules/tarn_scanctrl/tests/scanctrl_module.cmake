# The scan control module: its functions called directly, with the engine and
# cloud-rating stand-ins linked in.
tarn_add_gtest(NAME scanctrl_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_module_test.cpp
  LIBS tarn_scanctrl_parts zenta zenta_testio tarn_pelk)
target_include_directories(scanctrl_module_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
target_compile_definitions(scanctrl_module_test PRIVATE ENGINE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/engine")
