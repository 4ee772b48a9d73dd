# The folder rule's verdicts, the daemon's own file, the account snapshot,
# and the table of the daemon's files with its opener. The tests that lay
# accounts or the kernel's hard-link setting skip without the test seams.
tarn_add_gtest(NAME folder_rule_verdicts SOURCES folder_rule_test.cpp LIBS tarncommon
  PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
tarn_add_gtest(NAME common_daemon_files SOURCES daemon_files_test.cpp LIBS tarncommon
  PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
if(TARN_TEST_SEAMS)
  target_compile_definitions(folder_rule_verdicts PRIVATE TARN_TEST_SEAMS)
endif()
