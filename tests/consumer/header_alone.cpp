// SPDX-License-Identifier: MIT
// The public header must compile with nothing included before it and nothing beside it.
#include <ostrel.h>

static_assert(OSTREL_VERSION_MAJOR >= 1, "version macros come with the header");
static_assert(OSTREL_VERSION_NUM == OSTREL_VERSION_MAJOR * 10000 + OSTREL_VERSION_MINOR * 100 + OSTREL_VERSION_PATCH,
              "the integer version agrees with its parts");
