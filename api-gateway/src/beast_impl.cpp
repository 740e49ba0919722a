// Beast is compiled once, here, rather than in every file that uses it.
#include <boost/beast/src.hpp>
