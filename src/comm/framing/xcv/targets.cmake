# Stand-in until the folder's framing target globs these files: the legacy connection, the
# rendezvous, the fallback transceiver and the micro-local framing.
telvo_library(telvo_framing_xcv
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/../utelvo_connection.cpp
              DEPS telvo_base telvo_packet telvo_framework telvo_framing_errors)
