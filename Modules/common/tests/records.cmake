# Tests of the payload records and the scan-result cache.
tarn_add_gtest(NAME test_records_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/am_config_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_scan SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_am_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_feedback SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_suspicious_zqv_test.cpp LIBS tarncommon dep::cjson)
tarn_add_gtest(NAME test_scancache_evict SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_evict_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_policy_test.cpp LIBS tarncommon)
