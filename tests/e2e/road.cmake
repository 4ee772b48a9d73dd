# The protection road in the real daemon: the run script's root with the
# end-to-end mapping (scan control, inventory and cloud modules, the on-demand
# and synchronous-scan stand-ins), the rating service program, driven as the
# agent drives it.
# Skips itself while the scan control module is not built.
if(TARGET tarn AND TARGET amcmd_client AND TARGET tarn_ondemand AND TARGET tarn_scansync AND TARGET qubl_service AND TARGET feature_set_mapping
   AND TARGET tarn_content_tool)
  add_executable(test_road_e2e ${CMAKE_CURRENT_LIST_DIR}/road_e2e_test.cpp)
  target_link_libraries(test_road_e2e PRIVATE tarn_test_support GTest::gtest GTest::gtest_main Threads::Threads amcmd_client dep::tinyxml2)
  target_compile_definitions(test_road_e2e PRIVATE
    TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_E2E_MAPPING="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/e2e/feature_set_mapping.cfg"
    TARN_E2E_MAPPING_XML="${CMAKE_SOURCE_DIR}/platform/mapping/e2e_feature_set_mapping.xml"
    TARN_CONTENT_TOOL="$<TARGET_FILE:tarn_content_tool>"
    TARN_PATTERN_FIXTURE="${CMAKE_SOURCE_DIR}/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine"
    TARN_QUBL_SERVICE="$<TARGET_FILE:qubl_service>"
    TARN_CMD_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/samples")
  add_dependencies(test_road_e2e tarn tarn_folder_check tarn_cmdhandler tarn_dispatcher tarn_healthcheck tarn_ondemand tarn_scansync tarn_metainv
    tarn_tolvan qubleng zenta qubl_service feature_set_mapping tarn_content_tool)
  if(TARGET tarn_scanctrl)
    add_dependencies(test_road_e2e tarn_scanctrl)
  endif()
  add_test(NAME road_e2e COMMAND test_road_e2e)
  # Well above the two minutes it takes with four end-to-end programs at once
  # on a loaded machine.
  set_tests_properties(road_e2e PROPERTIES TIMEOUT 900)
endif()
