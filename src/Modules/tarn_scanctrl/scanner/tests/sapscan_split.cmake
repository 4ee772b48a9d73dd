# Differential test: every entry of the scanner gives the same outcome
# whatever sizes the plug-in and the scanner read in.
tarn_add_gtest(NAME sapscan_split_test
  SOURCES sapscan_split_test.cpp
  LIBS tarn_sapscan zenta_testio)
target_compile_definitions(sapscan_split_test PRIVATE
  SAPSCAN_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/sapscan")
