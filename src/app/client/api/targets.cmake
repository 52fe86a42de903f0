# Client interface, sessions and tunnels.
telvo_library(telvo_api DIRS app/client/api DEPS telvo_base)
