# Scan-control tables: exclusion decision and top-N cache.
tarn_add_bench(NAME scanctrl_tables_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_tables_bench.cpp
  LIBS tarn_scanctrl_tables zenta dep::cjson)
