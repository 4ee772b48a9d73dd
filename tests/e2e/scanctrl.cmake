# The scan control module in the real daemon: started from a mapping that
# lists it under the test feature, stopped in order by command 33.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_scanctrl AND TARGET tarn_content_tool)
  tarn_add_daemon_e2e(NAME scanctrl MAPPING ${CMAKE_CURRENT_LIST_DIR}/scanctrl_feature_set_mapping.xml
    DEFINE TARN_SCANCTRL_MAPPING DEPENDS tarn_cmdhandler tarn_dispatcher tarn_scanctrl tarn_pelk)
endif()
