# Tests of content encryption, the feature manager and the module manager.
tarn_add_gtest(NAME test_content_mgr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_content_mgr.cpp
  LIBS tarncommon dep::openssl dep::glib)
target_compile_definitions(test_content_mgr PRIVATE
  TARN_BUILD_MAPPING="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/feature_set_mapping.cfg"
  TARN_BUILD_TEST_MAPPING="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/test/feature_set_mapping.cfg"
  TARN_MAPPING_SOURCE="${CMAKE_SOURCE_DIR}/platform/mapping/feature_set_mapping.xml"
  TARN_TEST_MAPPING_SOURCE="${CMAKE_SOURCE_DIR}/platform/mapping/test_feature_set_mapping.xml")
if(TARGET feature_set_mapping)
  add_dependencies(test_content_mgr feature_set_mapping)
endif()

tarn_add_gtest(NAME test_feature_mgr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_feature_mgr.cpp
  LIBS tarncommon dep::glib)
