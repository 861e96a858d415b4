// Boost.URL compiled into a clang-built fuzz target: the shared library is built by GCC, and its
// string views do not cross that boundary intact. Its internal assertions are off, as in the
// distribution's release library that the program links (some fire on malformed input that the
// parser then refuses).
#define BOOST_DISABLE_ASSERTS
#include <boost/url/src.hpp>
