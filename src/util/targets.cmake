# The address-exchange data reports itself as JSON (ipxdata.cpp); the JSON library stays out of
# the headers, so only telvo_base itself compiles against it.
target_link_libraries(telvo_base PRIVATE PkgConfig::JSONCPP)

# Asio's implementation (see asio_impl.cpp) with the deprecated interfaces the WebSocket endpoints
# still call.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp PROPERTIES COMPILE_OPTIONS -UBOOST_ASIO_NO_DEPRECATED)
