# Tests of the scan-result cache (include/scancache).
tarn_add_gtest(NAME test_scancache_evict SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_evict_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_test.cpp LIBS tarncommon)
tarn_add_gtest(NAME test_scancache_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/scancache_policy_test.cpp LIBS tarncommon)
