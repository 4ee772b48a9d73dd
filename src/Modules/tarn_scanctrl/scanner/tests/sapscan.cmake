tarn_add_gtest(NAME sapscan_bt_test
  SOURCES bt_chars_test.cpp bt_strs_test.cpp bt_decode_test.cpp
  LIBS tarn_sapscan zenta_testio dep::glib)
tarn_add_gtest(NAME sapscan_tables_test
  SOURCES sapscan_tables_test.cpp
  LIBS tarn_sapscan zenta_testio)
