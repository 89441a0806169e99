// The public header must compile with nothing included before it.
#include <ostrel.h>

static_assert(OSTREL_VERSION_MAJOR >= 1, "version macros come with the header");
