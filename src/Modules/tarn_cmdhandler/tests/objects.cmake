# Object model: vocabulary of every document class and the documents' edge cases.
tarn_add_gtest(NAME tarn_amobjects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vocabulary_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/metrics_tree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/event_records_test.cpp
  LIBS tarn_amobjects dep::tinyxml2)
