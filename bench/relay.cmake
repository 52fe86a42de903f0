# Relay throughput: packets through the simulated gateway over TCP against a plain TCP relay.
add_executable(bench_relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(bench_relay PRIVATE telvo_peer_gateway)
