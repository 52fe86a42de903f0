# Automata framework and network channels: the event core and its channels.
telvo_library(telvo_framework DIRS framework DEPS telvo_base telvo_packet telvo_framing_errors)
target_link_libraries(telvo_framework PUBLIC PkgConfig::JSONCPP)
