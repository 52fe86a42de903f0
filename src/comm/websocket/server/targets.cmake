# WebSocket server endpoint: used by the simulated peers and tests only, never linked into the
# deliverables.
telvo_library(telvo_websocket_server DIRS comm/websocket/server DEPS telvo_websocket_client)
target_compile_options(telvo_websocket_server PRIVATE -UBOOST_ASIO_NO_DEPRECATED)
