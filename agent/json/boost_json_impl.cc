// The one translation unit that compiles Boost.JSON: the library is used in
// its header-only form, so no prebuilt Boost library is needed on any
// platform (there is none for the Windows cross build).
#include <boost/json/src.hpp>
