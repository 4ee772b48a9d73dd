# Scan-control tables: configurations and exclusions, guest table, caches,
# file hashes, engine versions file, quarantine store.
tarn_add_gtest(NAME scanctrl_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_config_test.cpp
  LIBS tarn_scanctrl_tables zenta)
tarn_add_gtest(NAME scanctrl_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_cache_test.cpp
  LIBS tarncommon dep::cjson)
tarn_add_gtest(NAME scanctrl_engines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_engines_test.cpp
  LIBS tarn_scanctrl_tables tarn_utilTolvan)
tarn_add_gtest(NAME scanctrl_hash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_hash_test.cpp
  LIBS tarn_scanctrl_tables zenta_testio OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(scanctrl_hash_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/fakeinv)
target_compile_definitions(scanctrl_hash_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(scanctrl_hash_test tarn_fakeinv)
# The quarantine store changes process-wide settings (file size limit,
# working folder): its own program.
tarn_add_gtest(NAME quarantine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarantine_test.cpp
  LIBS tarn_scanctrl_tables zenta_testio murlo ${CMAKE_DL_LIBS})
