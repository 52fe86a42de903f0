# Client interface, sessions and tunnels.
telvo_library(telvo_api DIRS app/client/api app/client/impl/session app/client/impl/magic
              DEPS telvo_base telvo_portal telvo_crypto telvo_local_connection telvo_rpc)
