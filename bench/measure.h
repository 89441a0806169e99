// SPDX-License-Identifier: MIT
// Measuring a variant: timed in a child process of its own, or counted under callgrind.
#pragma once

#include <string>

#include "variants.h"

namespace bench {

struct Sample {
    double seconds = 0;  // for all requests of the sample
    double requests = 0;
    double peakBytes = 0;   // peak resident memory of the child while it worked
    double startBytes = 0;  // its resident memory when it started: what it held already (an upload's body)
    double bytesFetched = 0;
    double allocations = 0;  // operator new calls, for all requests of the sample
    double cpuSeconds = 0;   // the child's user and system time for all requests: what waiting for a core leaves out
};

// Runs maxRequests requests, or fewer once `seconds` have passed (at least minRequests), after one warm-up request
// to warmUrl that is not counted, in a child process, so that its peak resident memory is its own. Exits the
// program when a request fails.
Sample measure(Variant variant, bool verify, const std::string& url, const std::string& warmUrl, int maxRequests,
               int minRequests, double seconds);

// This process's user and system CPU time so far, in seconds (getrusage).
double cpuSecondsSoFar();

// Two callgrind dumps, "first" and "later" (see measure.cpp); exits the program when a get fails.
void instructions(const std::string& url, Variant variant, bool verify, int requests);

}  // namespace bench
