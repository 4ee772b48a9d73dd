# Agent events: scan results rendered and delivered to a draining listener,
# beside a tinyxml2 render and a plain socket write of the same element.
if(TARGET tarn_cmdhandler_core)
  tarn_add_bench(NAME bench_agent_events
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_agent_events.cpp
    LIBS tarn_cmdhandler_core amcmd_client tarncommon dep::tinyxml2)
endif()
