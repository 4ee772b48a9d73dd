# A start on the documents a root stored, with no pattern links in its
# working folder: several processes of a few starts each, side by side.
if(TARGET tarn AND TARGET amcmd_client AND TARGET tarn_ondemand AND TARGET feature_set_mapping)
  add_executable(test_stored_start_e2e ${CMAKE_CURRENT_LIST_DIR}/stored_start_e2e_test.cpp)
  target_link_libraries(test_stored_start_e2e PRIVATE tarn_test_support GTest::gtest GTest::gtest_main Threads::Threads amcmd_client)
  target_compile_definitions(test_stored_start_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_E2E_MAPPING="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/e2e/feature_set_mapping.cfg"
    TARN_PATTERN_FIXTURE="${CMAKE_SOURCE_DIR}/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine"
    TARN_CMD_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/samples")
  add_dependencies(test_stored_start_e2e tarn tarn_folder_check tarn_cmdhandler tarn_dispatcher tarn_healthcheck tarn_ondemand
    tarn_scansync tarn_metainv tarn_tolvan qubleng zenta feature_set_mapping)
  if(TARGET tarn_scanctrl)
    add_dependencies(test_stored_start_e2e tarn_scanctrl)
  endif()
  foreach(_n RANGE 1 4)
    add_test(NAME stored_start_e2e.${_n} COMMAND test_stored_start_e2e)
    set_tests_properties(stored_start_e2e.${_n} PROPERTIES TIMEOUT 720)
  endforeach()
endif()
