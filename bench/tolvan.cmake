# Cloud module ratings beside bare libcurl against the same rating service.
if(TARGET tarn_tolvan_core AND TARGET qubl_service_lib)
  tarn_add_bench(NAME bench_tolvan
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tolvan.cpp
    LIBS tarn_tolvan_core qubl_service_lib dep::curl)
endif()
