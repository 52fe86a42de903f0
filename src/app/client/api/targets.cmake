# Client interface, sessions and tunnels; the wiring gives device requests the session's
# connection cache and its connects through the connection factory.
telvo_library(telvo_api DIRS app/client/api app/client/impl/session app/client/impl/magic app/client/impl/wiring
              app/client/impl/utelvo_stream app/client/impl/proxy
              DEPS telvo_base telvo_portal telvo_crypto telvo_local_connection telvo_rpc telvo_clientpeer
                   telvo_connection telvo_streaming)
