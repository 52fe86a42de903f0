# STUN and NAT analysis, with the local address discovery it uses.
telvo_library(telvo_stun DIRS util/stun util/find_local_ip DEPS telvo_base telvo_framework telvo_framing_errors)
