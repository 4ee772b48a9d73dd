# The inventory module in the real daemon: started from a mapping that lists
# it, stopped in order by command 33.
if(TARGET tarn AND TARGET amcmd AND TARGET tarn_metainv AND TARGET tarn_content_tool)
  tarn_add_daemon_e2e(NAME metainv MAPPING ${CMAKE_CURRENT_LIST_DIR}/metainv_feature_set_mapping.xml
    DEFINE TARN_METAINV_MAPPING DEPENDS tarn_cmdhandler tarn_dispatcher tarn_metainv)
endif()
