# The cloud module in the real daemon, started by the run script with a
# mapping that lists it, stopped in order by the agent's stop command.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_tolvan AND TARGET tarn_content_tool)
  add_executable(test_tolvan_e2e ${CMAKE_CURRENT_LIST_DIR}/tolvan_e2e_test.cpp)
  target_link_libraries(test_tolvan_e2e PRIVATE tarn_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_tolvan_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_CONTENT_TOOL="$<TARGET_FILE:tarn_content_tool>"
    TARN_AMCMD="$<TARGET_FILE:amcmd>")
  add_dependencies(test_tolvan_e2e tarn tarn_folder_check amcmd tarn_cmdhandler tarn_dispatcher tarn_healthcheck tarn_tolvan qubleng
    feature_set_mapping)
  add_test(NAME tolvan_e2e COMMAND test_tolvan_e2e)
  set_tests_properties(tolvan_e2e PROPERTIES TIMEOUT 600)
endif()
