# The stream engine: plain records and free functions; its host (clock, allocation, packets, log)
# is linked in by whoever embeds it.
add_library(telvo_stream_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/utelvo_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utelvo_stream_cc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utelvo_stream_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utelvo_stream_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utelvo_stream_xmit.cpp)
target_include_directories(telvo_stream_engine PUBLIC ${PROJECT_SOURCE_DIR}/utelvo/src)
# Segments come from the library's per-thread buffer pool (util/buffer_pool.h).
target_link_libraries(telvo_stream_engine PRIVATE telvo_base)
telvo_register_library(telvo_stream_engine)
