# The WebSocket channels of the event core. The client channel goes into the deliverables; the
# server channel needs the WebSocket server endpoint, which only the simulated peers and tests
# link, so it is a target of its own.
telvo_library(telvo_ws_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_channel_client.cpp
              ${CMAKE_CURRENT_LIST_DIR}/ws_channel.cpp DEPS telvo_framework telvo_websocket_client)
telvo_library(telvo_ws_channel_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_channel_server.cpp
              DEPS telvo_ws_channel telvo_websocket_server)
