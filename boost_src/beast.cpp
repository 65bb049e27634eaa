// Beast's non-template code (HTTP parser, WebSocket framing helpers, SHA-1
// and base64 of the handshake, error categories), compiled once
// (BOOST_BEAST_SEPARATE_COMPILATION is defined for every target).
#include <boost/beast/src.hpp>
