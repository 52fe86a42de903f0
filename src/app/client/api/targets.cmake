# Client interface, sessions and tunnels; the wiring gives device requests the session's
# connection cache and its connects through the connection factory.
telvo_library(telvo_api DIRS app/client/api app/client/impl/session app/client/impl/magic app/client/impl/wiring app/client/impl/utelvo/htmldd
              app/client/impl/utelvo/pages
              app/client/impl/utelvo_stream app/client/impl/proxy app/client/impl/magic/commands app/client/impl/request_handler
              DEPS telvo_base telvo_portal telvo_crypto telvo_local_connection telvo_rpc telvo_clientpeer
                   telvo_connection telvo_streaming)
target_link_libraries(telvo_api PUBLIC telvo_tpt_template telvo_http_post telvo_guirep)

# The default skin: resources/skins/telvo zipped when the library is built, placed beside the
# shared library as skins/telvo/skin.zip and built into the library as well.
file(GLOB_RECURSE telvo_skin_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/skins/telvo/*)
set(telvo_skin_zip ${PROJECT_BINARY_DIR}/deliverables/skins/telvo/skin.zip)
set(telvo_skin_cpp ${CMAKE_CURRENT_BINARY_DIR}/default_skin_data.cpp)
add_custom_command(OUTPUT ${telvo_skin_zip} ${telvo_skin_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deliverables/skins/telvo
  COMMAND ${CMAKE_COMMAND} -E tar cf ${telvo_skin_zip} --format=zip "--mtime=2026-01-01 00:00:00" templates images
  COMMAND ${CMAKE_COMMAND} -DZIP=${telvo_skin_zip} -DOUT=${telvo_skin_cpp} -P ${PROJECT_SOURCE_DIR}/cmake/TelvoEmbedSkin.cmake
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/resources/skins/telvo
  DEPENDS ${telvo_skin_files} ${PROJECT_SOURCE_DIR}/cmake/TelvoEmbedSkin.cmake
  COMMENT "Packing the default skin")
target_sources(telvo_api PRIVATE ${telvo_skin_cpp})

# The default HTML device driver: resources/html_dd/default zipped the same way, placed beside
# the default skin as skins/telvo/default_html_dd.zip and built into the library as well.
file(GLOB_RECURSE telvo_html_dd_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/html_dd/default/*)
file(GLOB telvo_html_dd_top RELATIVE ${PROJECT_SOURCE_DIR}/resources/html_dd/default CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/resources/html_dd/default/*)
set(telvo_html_dd_zip ${PROJECT_BINARY_DIR}/deliverables/skins/telvo/default_html_dd.zip)
set(telvo_html_dd_cpp ${CMAKE_CURRENT_BINARY_DIR}/default_html_dd_data.cpp)
add_custom_command(OUTPUT ${telvo_html_dd_zip} ${telvo_html_dd_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deliverables/skins/telvo
  COMMAND ${CMAKE_COMMAND} -E tar cf ${telvo_html_dd_zip} --format=zip "--mtime=2026-01-01 00:00:00" ${telvo_html_dd_top}
  COMMAND ${CMAKE_COMMAND} -DZIP=${telvo_html_dd_zip} -DOUT=${telvo_html_dd_cpp} -DNS=html_dd_data
          -P ${PROJECT_SOURCE_DIR}/cmake/TelvoEmbedSkin.cmake
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/resources/html_dd/default
  DEPENDS ${telvo_html_dd_files} ${PROJECT_SOURCE_DIR}/cmake/TelvoEmbedSkin.cmake
  COMMENT "Packing the default HTML device driver")
target_sources(telvo_api PRIVATE ${telvo_html_dd_cpp})
