# Tests of the common library's foundation: utilities, paths, events and their
# delivery, the dispatcher client and the logger. Suites that depend on
# one-time process state (the event context, the pool mode, pausing, the path
# table, the logger) run as separate ctest entries of the same executable.
#
# GSlice keeps per-thread magazines that LeakSanitizer reports once pool
# threads end; plain malloc keeps the leak check meaningful for our own code.
set(_foundation_env "G_SLICE=always-malloc")

# foundation_test(NAME exe SUITES filter): one more ctest entry of exe.
function(foundation_test name exe filter)
  add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${filter} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_foundation_env}" LABELS foundation)
endfunction()

tarn_add_gtest(NAME foundation_common SOURCES common_test.cpp LIBS tarncommon
  LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")

tarn_add_gtest(NAME foundation_prefix SOURCES prefix_test.cpp LIBS tarncommon
  ARGS --gtest_filter=PrefixDefault.* LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")
foundation_test(foundation_prefix_root foundation_prefix PrefixRoot.*)

tarn_add_gtest(NAME foundation_events SOURCES event_test.cpp LIBS tarncommon
  ARGS --gtest_filter=EventsTest.*:EventsPool.* LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")
foundation_test(foundation_events_seq foundation_events EventSeq.*)
foundation_test(foundation_events_mode2 foundation_events EventsMode2.*)
foundation_test(foundation_events_pause foundation_events EventsPause.*)
foundation_test(foundation_events_config_mode foundation_events EventsConfigMode.*)

tarn_add_gtest(NAME foundation_dispatch SOURCES event_dispatch_test.cpp LIBS tarncommon
  LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")

tarn_add_gtest(NAME foundation_log SOURCES log_test.cpp LIBS tarncommon
  ARGS --gtest_filter=LoggerTest.LineFormat LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")
foundation_test(foundation_log_rotation foundation_log LoggerTest.RotationKeepsFileCountFiles)
foundation_test(foundation_log_rotation_link foundation_log LoggerTest.RotationBehindALinkKeepsTheLink)
foundation_test(foundation_log_rotation_refused foundation_log LoggerTest.AFileRotationCanNotReachIsWrittenUpToItsBound)
foundation_test(foundation_log_deleted_bound foundation_log LoggerTest.ADeletedLogWhoseNameCanNotBeOpenedEndsAtItsBound)
foundation_test(foundation_log_time foundation_log LoggerTest.LineTimeIsTheMessagesOwn)
foundation_test(foundation_log_drain foundation_log LoggerTest.DrainReturnsOnceQueuedLinesAreWritten)
foundation_test(foundation_log_guests foundation_log LoggerTest.GuestCopiesFollowTheGuestList)
foundation_test(foundation_log_overflow foundation_log LoggerTest.FullQueueDropsWithoutBlocking)
foundation_test(foundation_log_reopen foundation_log LoggerTest.MainLogOpenedLaterWhenItsFolderAppears)
foundation_test(foundation_log_replaced foundation_log LoggerTest.LinesReachTheFileUnderTheLogsName)
foundation_test(foundation_log_guest_list_refused foundation_log LoggerTest.AGuestListNotTheDaemonsOwnIsNotReadAndSaidOnce)
foundation_test(foundation_log_second_names foundation_log LoggerTest.ALogOfSecondNamesIsRotatedAsideNeverWrittenThrough)
foundation_test(foundation_log_behind_link foundation_log LoggerTest.NothingBehindALinkButTheDaemonsOwnFileIsTouched)
foundation_test(foundation_log_behind_link_once foundation_log LoggerTest.ALogRefusedBehindALinkIsSaidOnce)
foundation_test(foundation_log_folder_judged foundation_log LoggerTest.NothingIsLaidInAFolderThatFailsTheRuleAsTheLogIsLaid)
foundation_test(foundation_log_mode foundation_log LoggerTest.ALogIsMade0644LessTheUmaskAndMovedAsideToAFreeName)
foundation_test(foundation_log_guest_list_names foundation_log LoggerTest.AGuestListOfSecondNamesIsNeverCopiedIntoTheLog)
foundation_test(foundation_log_laid_anew foundation_log LoggerTest.WhatElseStandsAtTheLogsNameIsLaidAnew)
foundation_test(foundation_events_first_use foundation_events EventsFirstUse.*)
foundation_test(foundation_events_growth foundation_events EventsGrowth.*)

# The destructor registry through its C interface, from a C translation unit.
tarn_add_gtest(NAME foundation_events_registry_c SOURCES event_registry_c.c event_registry_c_test.cpp LIBS tarncommon
  LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")

tarn_add_gtest(NAME foundation_read_file SOURCES read_file_test.cpp LIBS tarncommon
  LABELS foundation PROPERTIES ENVIRONMENT "${_foundation_env}")
