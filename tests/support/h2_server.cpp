// SPDX-License-Identifier: MIT
#include "h2_server.h"
