# End-to-end tests of qo_agent: each test lays out a private installation in a
# temporary folder (a link to the real program, Lua modules, packages) and
# starts the program there.
if(TARGET qo_agent AND TARN_TESTS)
  tarn_add_gtest(NAME qoa_e2e_test
    SOURCES agent/qoa_e2e_test.cpp agent/zipwriter.cpp
    LIBS dep::zlib dep::wxsqlite3
    PROPERTIES TIMEOUT 600)
  target_compile_definitions(qoa_e2e_test PRIVATE
    QOA_AGENT_PATH="$<TARGET_FILE:qo_agent>" QOA_AGENT_DIR="$<TARGET_FILE_DIR:qo_agent>")
  add_dependencies(qoa_e2e_test qo_agent)
endif()
