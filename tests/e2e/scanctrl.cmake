# The scan control module in the real daemon: started from a mapping that
# lists it under the test feature, stopped in order by command 33.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_scanctrl AND TARGET tarn_content_tool)
  set(_scanctrl_e2e_cfg ${CMAKE_BINARY_DIR}/e2e/scanctrl/feature_set_mapping.cfg)
  add_custom_command(OUTPUT ${_scanctrl_e2e_cfg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e/scanctrl
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:tarn_content_tool>
            encrypt ${CMAKE_CURRENT_LIST_DIR}/scanctrl_feature_set_mapping.xml ${_scanctrl_e2e_cfg}
    DEPENDS tarn_content_tool ${CMAKE_CURRENT_LIST_DIR}/scanctrl_feature_set_mapping.xml
    COMMENT "Enciphering the scan control end-to-end mapping")
  add_custom_target(scanctrl_e2e_mapping ALL DEPENDS ${_scanctrl_e2e_cfg})

  add_executable(test_scanctrl_e2e ${CMAKE_CURRENT_LIST_DIR}/test_scanctrl_e2e.cpp)
  target_link_libraries(test_scanctrl_e2e PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_scanctrl_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_SCANCTRL_MAPPING="${_scanctrl_e2e_cfg}"
    TARN_AMCMD="$<TARGET_FILE:amcmd>")
  add_dependencies(test_scanctrl_e2e tarn amcmd tarn_cmdhandler tarn_dispatcher tarn_scanctrl scanctrl_e2e_mapping)
  add_test(NAME scanctrl_e2e COMMAND test_scanctrl_e2e)
  set_tests_properties(scanctrl_e2e PROPERTIES TIMEOUT 120)
endif()
