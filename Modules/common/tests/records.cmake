# Tests of the payload records (include/records).
tarn_add_gtest(NAME test_records_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_config_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_scan SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_am_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_feedback SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_suspicious_zqv_test.cpp LIBS tarncommon dep::cjson)
