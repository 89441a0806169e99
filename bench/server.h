// SPDX-License-Identifier: MIT
// A small HTTP/1.1 server on loopback for what nginx does not serve as needed: a body of unannounced length, sent
// chunked, and a sink that reads a request's whole body before it answers.
#pragma once

#include <string>

namespace bench {

// Listens on 127.0.0.1 at a port of the system's choosing, writes the port to portFile, and serves until killed:
//   GET /chunked/BYTES   that many bytes, 1 MiB chunks (Transfer-Encoding: chunked, no Content-Length)
//   POST or PUT /...     reads the whole body (Content-Length) and discards it, then answers 200 "ok"
// A connection is kept until the client closes it, each in a thread of its own.
[[noreturn]] void serve(const std::string& portFile);

}  // namespace bench
