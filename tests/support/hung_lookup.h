// SPDX-License-Identifier: MIT
// A private network whose name server takes every query and never answers.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ostrel_test {

// Runs body in a forked child inside new network and mount namespaces (and a user namespace around them when
// needed) where lo is up, a UDP socket on 127.0.0.1:53 receives queries and never answers, and bind mounts
// give the child its own /etc/resolv.conf (that server, 5 s per try, 2 tries), /etc/hosts (localhost only) and,
// where the system has one, /etc/nsswitch.conf (files, then dns). Returns what body returned; nullopt, with
// the reason in *whyNot, when this system does not allow it. The child is killed if it has not finished within
// limitSeconds.
std::optional<std::string> withSilentNameServer(const std::function<std::string()>& body, std::string* whyNot,
                                                int limitSeconds = 60);

}  // namespace ostrel_test
