# Markup scanning of the active-content scanner: decoders, HTML and the
# machines it feeds, side streams, over memory and fixture files.
tarn_add_gtest(NAME sapscan_markup_test
  SOURCES sapscan_markup_test.cpp
  LIBS tarn_sapscan zenta_testio)
target_compile_definitions(sapscan_markup_test PRIVATE
  SAPSCAN_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/sapscan/markup")
