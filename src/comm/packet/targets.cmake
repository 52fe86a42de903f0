# Packets and payloads: the wire format shared by every transport.
telvo_library(telvo_packet DIRS comm/packet DEPS telvo_base telvo_crypto)
target_link_libraries(telvo_packet PUBLIC PkgConfig::JSONCPP)
