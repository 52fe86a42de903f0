# Relay throughput: packets through the simulated gateway over TCP (received, and sent through the
# relay transceiver) against a plain TCP relay.
# The gateway is test code (test/peers), so this benchmark needs the tests configured too.
if(NOT TARGET telvo_peer_gateway)
  message(STATUS "bench_relay skipped: it needs the simulated gateway of the tests (TELVO_BUILD_TESTS=ON)")
  return()
endif()
add_executable(bench_relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(bench_relay PRIVATE telvo_peer_gateway telvo_framing)
