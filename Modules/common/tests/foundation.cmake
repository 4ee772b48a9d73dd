# Tests of the common library's foundation: utilities, paths, events and their
# delivery, the dispatcher client and the logger. Suites that depend on
# one-time process state (the event context, the pool mode, pausing, the path
# table, the logger) run as separate ctest entries of the same executable.

tarn_add_gtest(NAME foundation_common SOURCES test_foundation_common.cpp LIBS tarncommon)

tarn_add_gtest(NAME foundation_prefix SOURCES test_foundation_prefix.cpp LIBS tarncommon
  ARGS --gtest_filter=PrefixDefault.*)
add_test(NAME foundation_prefix_root COMMAND foundation_prefix --gtest_filter=PrefixRoot.*)
