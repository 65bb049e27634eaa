// Asio's non-template code, compiled once for the whole build instead of in
// every translation unit that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION
// is defined for every target).
#include <boost/asio/impl/src.hpp>
