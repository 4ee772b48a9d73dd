# End-to-end runs of the daemon program in temporary roots.
if(TARGET tarn AND TARGET tarn_content_tool AND TARGET tarn_dispatcher)
  # A probe standing in for the command channel (id 0x00132000).
  tarn_add_module(NAME tarn_probe_cmd SOURCES ${CMAKE_SOURCE_DIR}/platform/probe/probe.cpp OUTPUT_NAME tarn_probe_cmd)
  target_compile_definitions(tarn_probe_cmd PRIVATE PROBE_MODULE_ID=0x00132000u)

  # The daemon program with its signal thread refused, to watch start-up fail.
  add_executable(tarn_no_signal_thread ${CMAKE_CURRENT_LIST_DIR}/tarn_no_signal_thread.cpp)
  target_link_libraries(tarn_no_signal_thread PRIVATE tarn_daemon dl)
  set_target_properties(tarn_no_signal_thread PROPERTIES ENABLE_EXPORTS ON)

  # daemon_e2e: the daemon's life; daemon_start_e2e: how it starts, tried
  # from outside; daemon_folders_e2e: the folders it works in and the paths
  # to them; daemon_reads_e2e: what stands at the names of the files its
  # start reads.
  # The long ones run as several entries by concern, side by side, each well
  # within its limit under ThreadSanitizer on a loaded machine: a test goes
  # in the first part whose filter takes it, else in the last part, where a
  # new test lands unless a filter names it.
  set(_tarn_daemon_e2e_parts
    foreground "DaemonForeground.*"
    daemon_mode "DaemonMode.*")
  set(_tarn_daemon_e2e_rest one_per_folder)
  set(_tarn_daemon_start_e2e_parts
    client "DaemonStart.AClientIsAnsweredOnceTheStartSaysZero"
    word "DaemonStart.*Word*:DaemonStart.AWorkerThatCanNotStart*:DaemonStart.AClosedOutput*:DaemonStart.AFailureIsTold*:DaemonStart.TheCallersWait*:DaemonStart.AStartThatComesUpPrintsNothing:DaemonStart.ClosedStandardDescriptors*"
    serving "DaemonStart.AClientIsAnswered*:DaemonStart.ARestartedWorker*:DaemonStart.AMonitorThatGivesUp*"
    lock "DaemonStartPidFile.*:DaemonStart.*PidFile*:DaemonStart.*LockFile*:DaemonStart.AnotherUsersStart*:DaemonStart.ARefusalByAnOrphanedWorker*:RunScriptStart.*LockFile*")
  set(_tarn_daemon_start_e2e_rest folders)
  set(_tarn_daemon_folders_e2e_parts
    advice "DaemonFolders.EachRefusalFollowedAsWrittenLeadsToAStart"
    logs "DaemonFolders.TheLogIs*:DaemonFolders.AFileNotTheDaemonsOwn*:DaemonFolders.ABackupByHardLinks*:DaemonFoldersCommands.SecondNames*:DaemonFoldersCommands.ALogTheLogger*"
    runs "DaemonFolders.ACleanupScript*:DaemonFolders.AnInitScript*:DaemonFolders.AModule*")
  set(_tarn_daemon_folders_e2e_rest paths)
  foreach(_name daemon_e2e daemon_start_e2e daemon_folders_e2e daemon_reads_e2e)
    add_executable(test_${_name} ${CMAKE_CURRENT_LIST_DIR}/${_name}_test.cpp)
    target_link_libraries(test_${_name} PRIVATE tarn_test_support GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(test_${_name} PRIVATE
      TARN_BIN="$<TARGET_FILE:tarn>"
      TARN_NO_SIGNAL_THREAD_BIN="$<TARGET_FILE:tarn_no_signal_thread>"
      TARN_CONTENT_TOOL="$<TARGET_FILE:tarn_content_tool>"
      TARN_BUILD_LIB="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
    if(TARN_TEST_SEAMS)
      target_compile_definitions(test_${_name} PRIVATE TARN_TEST_SEAMS)
    endif()
    add_dependencies(test_${_name} tarn tarn_folder_check tarn_no_signal_thread tarn_content_tool tarn_probe_cmd tarn_probe_a tarn_dispatcher tarn_healthcheck)
    # A daemon with the real command channel, started as the run command
    # does, for the cases that must reach it through its socket.
    if(TARGET amcmd AND TARGET tarn_cmdhandler AND TARGET feature_set_mapping)
      target_compile_definitions(test_${_name} PRIVATE
        TARN_RUN_DAEMON="${CMAKE_SOURCE_DIR}/scripts/run-daemon.sh"
        TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
        TARN_AMCMD="$<TARGET_FILE:amcmd>"
        TARN_CMD_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/samples")
      target_link_libraries(test_${_name} PRIVATE amcmd_client)
      add_dependencies(test_${_name} amcmd tarn_cmdhandler feature_set_mapping)
    endif()
    # The start with the command channel and the scan engine, and a pattern
    # file the engine's tests use.
    if(_name STREQUAL "daemon_reads_e2e" AND TARGET tarn_cmdhandler AND TARGET tarn_scanctrl)
      target_compile_definitions(test_${_name} PRIVATE
        TARN_ENGINE_FIXTURES="${CMAKE_SOURCE_DIR}/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine")
      add_dependencies(test_${_name} tarn_cmdhandler tarn_scanctrl)
    endif()
    if(DEFINED _tarn_${_name}_parts)
      tarn_add_split_test(NAME ${_name} COMMAND test_${_name} PARTS ${_tarn_${_name}_parts} REST ${_tarn_${_name}_rest})
    else()
      add_test(NAME ${_name} COMMAND test_${_name})
      set_tests_properties(${_name} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
  # Single tests a filter can not split, with room in proportion: the longest
  # table, and four starts that each judge and link 20000 pattern files
  # (ThreadSanitizer slows that far more than the rest).
  set_tests_properties(daemon_folders_e2e.advice daemon_start_e2e.client PROPERTIES TIMEOUT 900)
  # The lock between starts and the restarts in place: many starts one after
  # another.
  set_tests_properties(daemon_e2e.one_per_folder PROPERTIES TIMEOUT 720)
endif()
