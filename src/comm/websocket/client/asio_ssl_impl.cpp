// Boost.Asio's TLS functions, compiled once (see util/asio_impl.cpp); the WebSocket client is
// their only user.
#include <boost/asio/ssl/impl/src.hpp>
