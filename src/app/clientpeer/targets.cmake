# Client peer: the application a session owns, its root, connect-base and connect automata, their
# messages and the optional diagnostics HTTP service.
telvo_library(telvo_clientpeer DIRS app/clientpeer
              DEPS telvo_base telvo_packet telvo_crypto telvo_framework telvo_handshake telvo_stun
                   telvo_local_connection telvo_fallback telvo_websocket_client telvo_framing_errors
                   telvo_framing telvo_ws_channel telvo_statistics_client)
# The connection layer's record of a connect; its target is defined after this folder's.
target_link_libraries(telvo_clientpeer PUBLIC PkgConfig::JSONCPP $<TARGET_NAME_IF_EXISTS:telvo_connection>)
