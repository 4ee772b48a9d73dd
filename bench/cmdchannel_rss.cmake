# The daemon's resident size over idle for sequences of large requests on
# kept-open connections (the daemon under the child-RSS launcher).
if(TARGET tarn AND TARGET amcmd_client AND TARGET tarn_content_tool)
  tarn_add_bench(NAME cmdchannel_rss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdchannel_rss_bench.cpp
    LIBS amcmd_client tarn_test_support)
  target_compile_definitions(cmdchannel_rss_bench PRIVATE
    TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARN_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(cmdchannel_rss_bench tarn tarn_cmdhandler tarn_dispatcher tarn_healthcheck tarn_scansync
    tarn_ondemand tarn_content_tool feature_set_mapping)
  # The detection sequences scan through the anti-malware modules.
  foreach(_m tarn_scanctrl tarn_metainv tarn_tolvan zenta qubleng)
    if(TARGET ${_m})
      add_dependencies(cmdchannel_rss_bench ${_m})
    endif()
  endforeach()
endif()
