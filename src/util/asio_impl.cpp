// Boost.Asio's own functions, compiled once here instead of inline in every file that includes
// Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for every target). The WebSocket endpoints still use
// Asio's deprecated interfaces, so those are compiled as well.
#include <boost/asio/impl/src.hpp>
