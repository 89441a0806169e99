// SPDX-License-Identifier: MIT
// The benchmark's command line: "--name value" pairs after the subcommand, for every subcommand alike.
#pragma once

#include <map>
#include <set>
#include <string>

namespace bench {

// "--name value" pairs after the mode (argv[1]); an unknown name or a missing value is an error
// (std::invalid_argument, which main reports with the usage).
class Args {
public:
    Args(int argc, char** argv, const std::set<std::string>& known);
    // The value given, or fallback; without a fallback the option is required.
    std::string text(const std::string& name, const char* fallback = nullptr) const;
    long whole(const std::string& name, const char* fallback) const;   // a positive whole number
    double real(const std::string& name, const char* fallback) const;  // a positive number
    bool onOff(const std::string& name, const char* fallback) const;   // "on" or "off"

private:
    std::map<std::string, std::string> values_;
};

}  // namespace bench
