# Object model: parse and write of a 1 MB per-guest document and of many small
# documents, beside tinyxml2 alone on the same text.
tarn_add_bench(NAME objmodel_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/objmodel_bench.cpp
  LIBS tarn_amobjects dep::tinyxml2)
