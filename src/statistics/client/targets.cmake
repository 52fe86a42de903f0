# The statistics reporter: one report per connection attempt, sent over UDP to the basestation
# the connect used.
telvo_library(telvo_statistics_client DIRS statistics/client DEPS telvo_framework telvo_packet telvo_framing_errors)
