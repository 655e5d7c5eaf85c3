// Asio's and Beast's compiled parts, built once here for every file of the program that uses
// them (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION) rather than in each.
#include <utility> // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
