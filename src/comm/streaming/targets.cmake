# Streams: the stream engine's host adapter, the stream registry, stream errors and configuration,
# the stream object and the framing stream manager.
telvo_library(telvo_streaming DIRS comm/streaming DEPS telvo_base telvo_stream_engine telvo_framing telvo_packet)
