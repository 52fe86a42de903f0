# The connection error category on its own, so that the sockets of the event core can report
# through it without linking the whole framing.
telvo_library(telvo_framing_errors SOURCES ${CMAKE_CURRENT_LIST_DIR}/telvo_error.cpp DEPS telvo_base)

# Framings, transceivers and rendezvous: every other source file of this folder, so that new
# files join without editing this list.
file(GLOB telvo_framing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(REMOVE_ITEM telvo_framing_sources ${CMAKE_CURRENT_LIST_DIR}/telvo_error.cpp)
telvo_library(telvo_framing SOURCES ${telvo_framing_sources}
  DEPS telvo_base telvo_packet telvo_crypto telvo_handshake telvo_framework telvo_framing_errors telvo_fallback)
