# Configuration store: command 1 on a 100,000-object global document beside
# tinyxml2 parsing and printing it, the reload of 1,000 guests beside the
# object model parsing them, and a 128-profile guest conversion.
if(TARGET tarn_cmdhandler_core)
  tarn_add_bench(NAME config_store_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_store_bench.cpp
    LIBS tarn_cmdhandler_core tarncommon dep::tinyxml2)
endif()
