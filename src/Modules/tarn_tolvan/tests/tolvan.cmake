# Cloud module: configuration, engine binding and entry (linked directly),
# and the module loaded through the module manager against a rating service.
set(_tolvan_test_includes ${CMAKE_SOURCE_DIR}/Modules/common/tests)

tarn_add_gtest(NAME tolvan_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvan_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tolvan_engine_test.cpp
  LIBS tarn_tolvan_core qubl_service_lib dep::glib)
target_include_directories(tolvan_unit_test PRIVATE ${_tolvan_test_includes})

tarn_add_gtest(NAME tolvan_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvan_module_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tolvan_entry_test.cpp
  LIBS ${CMAKE_DL_LIBS} tarncommon qubleng tarn_healthcheck qubl_service_lib dep::glib
  PROPERTIES TIMEOUT 600)
target_include_directories(tolvan_module_test PRIVATE ${_tolvan_test_includes}
  ${CMAKE_CURRENT_LIST_DIR}/../include ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tolvan_module_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  TARN_QUBL_SERVICE="$<TARGET_FILE:qubl_service>")
add_dependencies(tolvan_module_test tarn_tolvan tarn_dispatcher qubl_service)
