# Command socket throughput and latency beside a thread-per-connection echo
# floor; the synchronous scan report beside cJSON.
if(TARGET tarn_cmdhandler_core)
  tarn_add_bench(NAME bench_cmdchannel
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cmdchannel.cpp
    LIBS tarn_cmdhandler_core amcmd_client tarncommon tarn_recorder_control dep::cjson)
  target_compile_definitions(bench_cmdchannel PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(bench_cmdchannel tarn_dispatcher tarn_recorder_hangtest tarn_recorder_scansync)
endif()
