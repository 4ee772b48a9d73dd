# Inventory client library against the fake inventory module.
tarn_add_gtest(NAME metainv_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metainv_client_test.cpp
  LIBS tarn_utilMetaInv zenta_testio OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(metainv_client_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/fakeinv)
target_compile_definitions(metainv_client_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(metainv_client_test tarn_fakeinv)
