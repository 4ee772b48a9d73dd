# Entity id parsing and the texts built for each entity of an information table.
if(TARGET update)
  tarn_add_bench(NAME update_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp ${CMAKE_SOURCE_DIR}/lua/update/entity.cpp
    LIBS ekwrelay)
  target_include_directories(update_bench PRIVATE ${CMAKE_SOURCE_DIR}/lua/update)
endif()
