# Peak resident size of the daemon per byte of a command-2 body of small
# elements (the daemon under the child-RSS launcher).
if(TARGET tarn AND TARGET amcmd_client)
  tarn_add_bench(NAME cmd2_rss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd2_rss_bench.cpp
    LIBS amcmd_client)
  target_compile_definitions(cmd2_rss_bench PRIVATE
    TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARN_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/src/Modules/tarn_cmdhandler/samples")
  add_dependencies(cmd2_rss_bench tarn tarn_cmdhandler tarn_dispatcher tarn_healthcheck feature_set_mapping)
endif()
