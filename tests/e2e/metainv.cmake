# The inventory module in the real daemon: started from a mapping that lists
# it, stopped in order by command 33.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_metainv AND TARGET tarn_content_tool)
  set(_metainv_e2e_cfg ${CMAKE_BINARY_DIR}/e2e/metainv/feature_set_mapping.cfg)
  add_custom_command(OUTPUT ${_metainv_e2e_cfg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e/metainv
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:tarn_content_tool>
            encrypt ${CMAKE_CURRENT_LIST_DIR}/metainv_feature_set_mapping.xml ${_metainv_e2e_cfg}
    DEPENDS tarn_content_tool ${CMAKE_CURRENT_LIST_DIR}/metainv_feature_set_mapping.xml
    COMMENT "Enciphering the inventory end-to-end mapping")
  add_custom_target(metainv_e2e_mapping ALL DEPENDS ${_metainv_e2e_cfg})

  add_executable(test_metainv_e2e ${CMAKE_CURRENT_LIST_DIR}/metainv_e2e_test.cpp)
  target_link_libraries(test_metainv_e2e PRIVATE tarn_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_metainv_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_METAINV_MAPPING="${_metainv_e2e_cfg}"
    TARN_AMCMD="$<TARGET_FILE:amcmd>")
  add_dependencies(test_metainv_e2e tarn amcmd tarn_cmdhandler tarn_dispatcher tarn_metainv metainv_e2e_mapping)
  add_test(NAME metainv_e2e COMMAND test_metainv_e2e)
  set_tests_properties(metainv_e2e PROPERTIES TIMEOUT 120)
endif()
