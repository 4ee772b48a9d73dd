# The command channel in the real daemon, started as the run command does,
# driven with the amcmd tool.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_cmdhandler AND TARGET feature_set_mapping)
  add_executable(test_cmdchannel_e2e ${CMAKE_CURRENT_LIST_DIR}/cmdchannel_e2e_test.cpp)
  target_link_libraries(test_cmdchannel_e2e PRIVATE tarn_test_support amcmd_client GTest::gtest GTest::gtest_main Threads::Threads dep::tinyxml2)
  target_compile_definitions(test_cmdchannel_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_AMCMD="$<TARGET_FILE:amcmd>"
    TARN_CMD_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/samples")
  add_dependencies(test_cmdchannel_e2e tarn tarn_folder_check amcmd tarn_cmdhandler tarn_dispatcher tarn_healthcheck feature_set_mapping)
  add_test(NAME cmdchannel_e2e COMMAND test_cmdchannel_e2e)
  # Well above the two minutes it takes with four end-to-end programs at once
  # on a loaded machine.
  set_tests_properties(cmdchannel_e2e PROPERTIES TIMEOUT 900)
endif()
