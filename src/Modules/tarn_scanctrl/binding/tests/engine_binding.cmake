# Scan engine binding: engine manager and objects, profile settings, version
# records, scanning, actions, data types. Test data in fixtures/engine.
set(ENGINE_FIXTURES_DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/engine)
tarn_add_gtest(NAME am_engine_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_manager_test.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio OpenSSL::Crypto)
target_compile_definitions(am_engine_manager_test PRIVATE ENGINE_FIXTURES="${ENGINE_FIXTURES_DIR}")
tarn_add_gtest(NAME am_engine_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_settings_test.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio)
target_compile_definitions(am_engine_settings_test PRIVATE ENGINE_FIXTURES="${ENGINE_FIXTURES_DIR}")
tarn_add_gtest(NAME am_engine_callbacks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_callbacks_test.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio)
target_compile_definitions(am_engine_callbacks_test PRIVATE ENGINE_FIXTURES="${ENGINE_FIXTURES_DIR}")
tarn_add_gtest(NAME am_engine_scan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_scan_test.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio murlo)
target_include_directories(am_engine_scan_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/zenta/tests)
target_compile_definitions(am_engine_scan_test PRIVATE ENGINE_FIXTURES="${ENGINE_FIXTURES_DIR}")
tarn_add_gtest(NAME am_engine_dispatch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_engine_dispatch_test.cpp
  LIBS tarn_scanctrl_binding zenta zenta_testio OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(am_engine_dispatch_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/fakeinv)
target_compile_definitions(am_engine_dispatch_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  SAPSCAN_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/../../scanner/tests/fixtures/sapscan" ENGINE_FIXTURES="${ENGINE_FIXTURES_DIR}")
add_dependencies(am_engine_dispatch_test tarn_fakeinv)
# The engine functions the scan module's library leaves to the engine.
add_test(NAME engine_calls
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/engine_calls_test.sh $<TARGET_FILE:tarn_scanctrl> $<TARGET_FILE:zenta>)
