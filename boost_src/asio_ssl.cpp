// Asio's TLS layer over OpenSSL: its non-template code, compiled once.
#include <boost/asio/ssl/impl/src.hpp>
