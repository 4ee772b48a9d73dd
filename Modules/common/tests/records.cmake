# Tests of the payload records and the scan-result cache.
tarn_add_gtest(NAME test_records_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_records_config.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_scan SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_records_scan.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_records_object.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_records_feedback SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_records_feedback.cpp LIBS tarncommon dep::cjson)
tarn_add_gtest(NAME test_scancache_evict SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scancache_evict.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scancache.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scancache_policy.cpp LIBS tarncommon)
