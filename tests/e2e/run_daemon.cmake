# The run script's choice of the daemon's log level, with a stand-in daemon.
add_test(NAME run_daemon_level COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_daemon_level_test.sh
  ${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh $<TARGET_FILE:tarn_folder_check>)
# What the run scripts write and where, with a stand-in daemon.
add_test(NAME run_scripts COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_scripts_test.sh ${CMAKE_SOURCE_DIR}
  $<TARGET_FILE:tarn_folder_check> $<BOOL:${TARN_TEST_SEAMS}>)
