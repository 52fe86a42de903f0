# Connection layer: connection data and connect result, the connection abstraction and its framing
# adapter, the connection factory with pending requests, and the reachability probe.
telvo_library(telvo_connection DIRS app/common/connection DEPS telvo_base telvo_packet telvo_handshake telvo_framing)
