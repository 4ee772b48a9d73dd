# Neither the daemon nor any module it may load maps wxSQLite3 or a GUI
# library (ldd over tarn and every module of the library folder).
if(TARGET tarn AND TARGET tarn_cmdhandler)
  add_test(NAME daemon_libs
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/daemon_libs_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
endif()
