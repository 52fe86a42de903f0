# Helpers that keep the per-folder CMake files short.

# telvo_library(<name> DIRS <dir>... [DEPS <target>...] [SYSTEM_DEPS <target>...])
# A static library made of every .cpp directly inside the given folders (relative to the
# calling CMakeLists.txt). New files are picked up without editing CMake.
function(telvo_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;SOURCES" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  add_library(${name} STATIC ${srcs})
  telvo_register_library(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PUBLIC TELVO_BUILDING_LIBRARY=1)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# telvo_test(<name> LABEL <label> SOURCES <files>... DEPS <targets>...)
# One GoogleTest executable registered with CTest under the given label.
function(telvo_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(TELVO_SANITIZE STREQUAL "tsan")
    # ThreadSanitizer runs the threaded programs several times slower; the cases keep their own
    # limits, the program as a whole gets the room.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TELVO_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
endfunction()

# telvo_fuzz_target(<name> SOURCES <files>... DEPS <targets>... [SEEDS <dir>] [UNIT_TIMEOUT <seconds>])
# With clang and TELVO_BUILD_FUZZ: a libFuzzer binary; its CTest entry (label fuzz) runs it briefly,
# starting from the seed folder. Otherwise (the gcc sanitizer build): the same entry point linked with a
# replay driver that feeds every seed file once, so the seeds stay regression tests everywhere.
# UNIT_TIMEOUT: the CPU seconds one input may take before the run fails (libFuzzer's -timeout, 10
# when not given; the replay checks it too, with three times the room under ThreadSanitizer).
set(TELVO_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs in the fuzz CTest entries")
function(telvo_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS;UNIT_TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SEEDS)
    set(ARG_SEEDS seeds)
  endif()
  set(unit_timeout 10)
  set(replay_options "")
  if(ARG_UNIT_TIMEOUT)
    set(unit_timeout ${ARG_UNIT_TIMEOUT})
    set(replay_timeout ${ARG_UNIT_TIMEOUT})
    if(TELVO_SANITIZE STREQUAL "tsan")
      math(EXPR replay_timeout "${replay_timeout} * 3")
    endif()
    set(replay_options -timeout=${replay_timeout})
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  if(TELVO_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    # Leaks are checked by the seed replay of the sanitizer build; leak scans after every input here
    # would cut the inputs tried in the short CI run tenfold.
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${TELVO_FUZZ_SECONDS} -rss_limit_mb=2048 -detect_leaks=0
             -timeout=${unit_timeout} -print_final_stats=1 ${corpus} ${seeds})
    if(TARGET telvo_fuzz_all)
      add_dependencies(telvo_fuzz_all ${name})
    endif()
  else()
    # The replay driver is compiled once for all targets.
    if(NOT TARGET telvo_fuzz_replay_main)
      add_library(telvo_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/test/fuzz/replay_main.cpp)
    endif()
    target_link_libraries(${name} PRIVATE telvo_fuzz_replay_main)
    add_test(NAME ${name} COMMAND ${name} ${replay_options} ${seeds})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
