# Agent-side services of the agent core stand-in.
tarn_add_gtest(NAME qoa_core_app_test
  SOURCES app/dom_lua_test.cpp app/unzip_test.cpp app/process_test.cpp
  LIBS qoa_core_app dep::tinyxml2 dep::zlib
  PROPERTIES TIMEOUT 600)
target_include_directories(qoa_core_app_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/agent)
target_sources(qoa_core_app_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/agent/zipwriter.cpp)
