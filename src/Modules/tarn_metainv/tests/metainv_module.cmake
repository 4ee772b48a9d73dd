# Inventory module: its parts called directly (argument and size-limit
# tables, life cycle around the engine stand-in, metrics, log bridge, query
# path, helpers, credential cache), and the client against the real module
# loaded by the module manager.
foreach(_t metainv_module_test metainv_helpers_test metainv_credential_test)
  tarn_add_gtest(NAME ${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp
    LIBS tarn_metainv_parts zenta_testio OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests
    ${CMAKE_SOURCE_DIR}/platform/fakeinv)
endforeach()

# The module's XQ references resolve from the process: keep libzenta linked.
tarn_add_gtest(NAME metainv_real_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metainv_real_module_test.cpp
  LIBS tarn_utilMetaInv qoinveng -Wl,--no-as-needed zenta -Wl,--as-needed OpenSSL::Crypto)
target_include_directories(metainv_real_module_test PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests
  ${CMAKE_SOURCE_DIR}/platform/fakeinv)
target_compile_definitions(metainv_real_module_test PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(metainv_real_module_test tarn_metainv tarn_dispatcher tarn_fakescan)
