// The compiled part of Boost.JSON, built once for everything that links
// qor_json (the dispatcher's admin API, the peer program's `who`, tests).
// Boost ships it as headers to include in exactly one source file.
#include <boost/json/src.hpp>
