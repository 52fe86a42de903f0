# Fallback relay connections: the gateway handshake and the TCP and WebSocket relay paths.
telvo_library(telvo_fallback DIRS comm/fallback DEPS telvo_base telvo_packet telvo_crypto telvo_framing_errors telvo_websocket_client)
target_link_libraries(telvo_fallback PUBLIC PkgConfig::JSONCPP)
