# Command channel: module entry, command server, dispatch table and handlers.
set(_cmd_test_common_includes ${CMAKE_SOURCE_DIR}/Modules/common/tests ${CMAKE_CURRENT_LIST_DIR}/..)
set(_cmd_test_modules tarn_dispatcher tarn_fakescan tarn_cmdhandler ${TARN_RECORDER_TARGETS})

foreach(_t cmd_unit_test cmd_protocol_test cmd_dispatch_test cmd_module_test cmd_conn_memory_test)
  tarn_add_gtest(NAME ${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp
    LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control dep::glib)
  target_include_directories(${_t} PRIVATE ${_cmd_test_common_includes})
  target_compile_definitions(${_t} PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  foreach(_m IN LISTS _cmd_test_modules)
    if(TARGET ${_m})
      add_dependencies(${_t} ${_m})
    endif()
  endforeach()
endforeach()
