// SPDX-License-Identifier: MIT
// The subcommands that report: the timing comparison, how cost grows, and the targets table.
#pragma once

#include <string>

namespace bench {

// Times the workloads the letters in `only` name (all when it is empty), prints them and appends their figures.
// local is the loopback server of server.h: the chunked body and the uploads; uploadMebibytes sizes the multipart
// upload's file.
void compare(const std::string& http, const std::string& https, const std::string& local,
             const std::string& figuresPath, int rounds, double seconds, long largeMebibytes, const std::string& only,
             long uploadMebibytes);

// Time and peak memory by body size and by header count, the client beside plain libcurl copying its body.
void sweep(const std::string& http, const std::string& csvPath, int rounds, long maxMebibytes);

// The targets table from figures that compare and bench/run recorded.
void targets(const std::string& path);

}  // namespace bench
