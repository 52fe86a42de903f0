# Precompiled headers for the gcc builds. Parsing the outside headers that nearly every file
# includes (Boost.Asio, Boost.Thread, GoogleTest) took most of the compile time of a typical file:
# they are parsed once per tree instead, into one header for the library's files and one for the
# test programs'. Each is made by an anchor target of its own, compiled with the flags of those
# that reuse it (gcc ignores a precompiled header made with other flags and parses the headers).
# clang, which the fuzz build uses, refuses such a header instead: it keeps parsing them.
option(TELVO_PCH "Precompiled headers for the outside headers (gcc builds)" ON)
set(TELVO_PCH_ACTIVE OFF)
if(TELVO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TELVO_PCH_ACTIVE ON)
endif()

# A file whose definitions differ from the header's is compiled without it (gcc says so with
# -Winvalid-pch, which CMake adds): slower, never wrong, so not an error under -Werror.
if(TELVO_PCH_ACTIVE)
  add_compile_options(-Wno-error=invalid-pch)
endif()

set(TELVO_PCH_LIBRARY_HEADERS
    <atomic> <chrono> <functional> <map> <memory> <mutex> <string> <vector>
    <boost/asio.hpp> <boost/shared_ptr.hpp> <boost/thread/thread.hpp>
    <boost/date_time/posix_time/posix_time_types.hpp>)
set(TELVO_PCH_TEST_HEADERS ${TELVO_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# A subsystem library's files (static, position independent, like the anchor's object library).
function(telvo_pch_library name)
  if(NOT TELVO_PCH_ACTIVE)
    return()
  endif()
  if(NOT TARGET telvo_pch_library_anchor)
    add_library(telvo_pch_library_anchor OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_compile_definitions(telvo_pch_library_anchor PRIVATE TELVO_BUILDING_LIBRARY=1)
    target_precompile_headers(telvo_pch_library_anchor PRIVATE ${TELVO_PCH_LIBRARY_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM telvo_pch_library_anchor)
endfunction()

# A test program's files (an executable: position independent as an executable is, which gcc
# checks when it loads a precompiled header).
function(telvo_pch_test name)
  if(NOT TELVO_PCH_ACTIVE)
    return()
  endif()
  if(NOT TARGET telvo_pch_test_anchor)
    add_executable(telvo_pch_test_anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(telvo_pch_test_anchor PRIVATE telvo_base GTest::gtest GTest::gmock)
    target_precompile_headers(telvo_pch_test_anchor PRIVATE ${TELVO_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM telvo_pch_test_anchor)
endfunction()
