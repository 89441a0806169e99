// SPDX-License-Identifier: MIT
// The peers, cpp-httplib and curlpp, through their public API as their users write it.
#pragma once

#include "variants.h"

namespace bench {

// The fetcher of a peer variant; throws std::logic_error for one that was not built.
Fetcher makePeerFetcher(Variant variant, bool verify);

}  // namespace bench
