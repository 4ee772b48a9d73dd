# Agent core services used by qo_agent: module lookup in Lua archives,
# package extraction and the domain store.
if(TARGET qoa_core_app)
  tarn_add_bench(NAME qoa_core_bench
    SOURCES agent/qoa_core_bench.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/agent/zipwriter.cpp
    LIBS qoa_core_app dep::zlib)
  target_include_directories(qoa_core_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/agent)
endif()
