# Active-content scanner: framework, state machines and data-type
# re-classification, over the memory and file test plug-ins.
tarn_add_gtest(NAME sapscan_scan_test
  SOURCES sapscan_scan_test.cpp
  LIBS tarn_sapscan zenta_testio)
tarn_add_gtest(NAME sapscan_machines_test
  SOURCES sapscan_machines_test.cpp sapscan_entries_test.cpp
  LIBS tarn_sapscan zenta_testio)
target_compile_definitions(sapscan_machines_test PRIVATE
  SAPSCAN_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/sapscan")
tarn_add_gtest(NAME sapscan_dtype_test
  SOURCES sapscan_dtype_test.cpp sapscan_text_probe_test.cpp
  LIBS tarn_sapscan zenta_testio)
