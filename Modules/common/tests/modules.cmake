# Tests of content encryption, the feature manager and the module manager.
tarn_add_gtest(NAME test_content_mgr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_mgr_test.cpp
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
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_mgr_test.cpp
  LIBS tarncommon dep::glib)

# Module loading with the real shared objects of this build.
set(_module_targets tarn_dispatcher tarn_probe_a tarn_probe_b tarn_probe_c tarn_probe_noentry feature_set_mapping)
foreach(_t module_mgr module_reload)
  tarn_add_gtest(NAME test_${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cpp
    LIBS tarncommon dep::glib)
  target_compile_definitions(test_${_t} PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  foreach(_m IN LISTS _module_targets)
    if(TARGET ${_m})
      add_dependencies(test_${_t} ${_m})
    endif()
  endforeach()
endforeach()
