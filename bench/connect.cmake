# Connect time on loopback: a local connect with a pre-shared key to the simulated local device,
# and a remote connect through the simulated basestation and device. The peers are test code,
# so this benchmark needs the tests configured too.
if(NOT TARGET telvo_peer_basestation OR NOT TARGET telvo_sim_local_device OR NOT TARGET telvo_clientpeer)
  message(STATUS "bench_connect skipped: it needs the simulated peers of the tests (TELVO_BUILD_TESTS=ON)")
  return()
endif()
add_executable(bench_connect ${CMAKE_CURRENT_LIST_DIR}/connect_bench.cpp)
# The client peer tests' stand-in for the connection record, while the tree lacks the record's own.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/app/common/connection/connection_data.cpp)
  target_sources(bench_connect PRIVATE ${PROJECT_SOURCE_DIR}/test/unit/clientpeer/connection_data_stand_in.cpp)
endif()
target_include_directories(bench_connect PRIVATE ${PROJECT_SOURCE_DIR}/test)
target_link_libraries(bench_connect PRIVATE telvo_clientpeer telvo_peer_device telvo_peer_basestation telvo_sim_local_device)
