// SPDX-License-Identifier: MIT
// Many transfers at once from one thread, bodies streamed to a sink, and new clients that verify HTTPS: the
// subcommands, and what they share (a measurement in a child process of its own, medians over rounds).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "args.h"

namespace bench {

// Whether mode is one of the subcommands below; concurrencyMain runs it.
bool isConcurrencyMode(const std::string& mode);
int concurrencyMain(int argc, char** argv);

// What one measurement reports back from its child: named numbers; "failed" set where a transfer failed.
using Figures = std::map<std::string, double>;

// Runs work in a child process of its own, so that its peak resident memory and open descriptors are its own.
// Exits the program when the child fails or reports a failed transfer.
Figures inChild(const std::string& what, const std::function<Figures()>& work);

// The child's peak resident bytes since restartPeak() (or its start), and its open descriptors now.
void restartPeak();
double peakResident();
double openDescriptors();

// Median, least and greatest of samples, as "median [min, max]" with this many decimals.
double median(std::vector<double> samples);
std::string spread(const std::vector<double>& samples, int decimals);

// The subcommands.
void concurrentGets(const Args& args);      // small GETs, N in flight: one client, the libcurl twin, N threads
void batchInstructions(const Args& args);   // the same under callgrind, client or twin: a batch's instructions
void manyUrls(const Args& args);            // 1,000 URLs, 50 in flight: rate, descriptors, memory
void http2Streams(const Args& args);        // 100 streams over one verifying HTTP/2 connection
void streamBody(const Args& args);          // a large body to a sink, with and without Content-Length
void decodeBody(const Args& args);          // a gzip body decoded, beside libcurl decoding it (decoding.cpp)
void decodeInstructions(const Args& args);  // one such transfer, under callgrind
void freshTiming(const Args& args);         // a verifying GET on a new client per request, per second
void freshInstructions(const Args& args);   // the same under callgrind: the first get and the mean after it
void firstGet(const Args& args);            // a process's first verifying GET under callgrind
void pooledMemory(const Args& args);        // what one idle pooled handle holds

}  // namespace bench
