# Basestation handshake: contexts, messages, retransmission and the data-phase crypto helper.
telvo_library(telvo_handshake DIRS comm/handshake DEPS telvo_base telvo_crypto telvo_packet telvo_framework)
