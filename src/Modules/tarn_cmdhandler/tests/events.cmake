# Agent event path: event socket client, senders, handlers and converters.
foreach(_t event_ipc_test event_handlers_test event_module_test)
  tarn_add_gtest(NAME ${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp
    LIBS tarn_cmdhandler_core amcmd_client tarn_recorder_control dep::glib dep::tinyxml2)
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/Modules/common/tests)
  target_compile_definitions(${_t} PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  foreach(_m tarn_dispatcher tarn_cmdhandler ${TARN_RECORDER_TARGETS})
    if(TARGET ${_m})
      add_dependencies(${_t} ${_m})
    endif()
  endforeach()
endforeach()
