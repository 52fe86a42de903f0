# Every outside library comes from Debian 12 packages; their headers are SYSTEM includes so
# that our own warnings stay meaningful.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system filesystem date_time regex)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(MXML REQUIRED IMPORTED_TARGET mxml)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
if(TELVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
foreach(t Boost::thread Boost::system Boost::filesystem Boost::date_time Boost::regex Boost::headers
          OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB PkgConfig::JSONCPP PkgConfig::MXML PkgConfig::MINIZIP)
  if(TARGET ${t})
    get_target_property(_inc ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(_inc)
      set_target_properties(${t} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_inc}")
    endif()
  endif()
endforeach()
# Boost.Asio and Boost.Thread are used without deprecated interfaces.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_THREAD_VERSION=4
                        BOOST_FILESYSTEM_NO_DEPRECATED)
# Asio's non-template functions are compiled once (src/util/asio_impl.cpp, in telvo_base) rather
# than inline in each of the many files that include Asio: a large part of their compile time.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)
# Failed Boost assertions go to the library's own handler (util/assertion_handler): it records
# the failure in the crash log and then ends the process or throws, as exitOnBoostAssertFail
# says. Every target is compiled alike so that inline Boost code agrees on what BOOST_ASSERT is.
add_compile_definitions(BOOST_ENABLE_ASSERT_HANDLER)
