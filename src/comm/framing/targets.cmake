# The connection error category on its own, so that the sockets of the event core can report
# through it without linking the whole framing. The framing target of this folder, when it
# comes, must not glob this file a second time: make it depend on telvo_framing_errors.
telvo_library(telvo_framing_errors SOURCES ${CMAKE_CURRENT_LIST_DIR}/telvo_error.cpp DEPS telvo_base)
