# Inventory module: digest helper throughput (beside rhash when installed)
# and cached metadata queries through the client and the module.
if(TARGET tarn_metainv_parts)
  tarn_add_bench(NAME metainv_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/metainv_bench.cpp
    LIBS tarn_metainv_parts tarn_utilMetaInv qoinveng)
endif()
