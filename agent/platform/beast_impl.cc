// The one translation unit that compiles Asio, Beast and Asio's SSL layer;
// every other file includes their headers without the implementation.
//
// GCC 12 reports a boost::optional in Beast's parser as maybe used
// uninitialized, a known false positive of that compiler inside Boost's own
// code; it is silenced here only, for the library's sources.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
