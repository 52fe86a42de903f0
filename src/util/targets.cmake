# The address-exchange data reports itself as JSON (ipxdata.cpp); the JSON library stays out of
# the headers, so only telvo_base itself compiles against it.
target_link_libraries(telvo_base PRIVATE PkgConfig::JSONCPP)
