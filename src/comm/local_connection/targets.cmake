# Local connections and discovery: the discovery engine and its front ends, the local connect
# packets, the unencrypted and pre-shared-key connections and the connect driver.
telvo_library(telvo_local_connection DIRS comm/local_connection
              DEPS telvo_base telvo_packet telvo_crypto telvo_framework telvo_framing_errors)
