# WebSocket client endpoint over WebSocket++ (plain and TLS). WebSocket++ 0.8.2 still names the
# deprecated asio interfaces, so its translation units are built without that restriction.
telvo_library(telvo_websocket_client DIRS comm/websocket/client DEPS telvo_base telvo_framing_errors)
target_link_libraries(telvo_websocket_client PUBLIC OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(telvo_websocket_client PRIVATE -UBOOST_ASIO_NO_DEPRECATED)
