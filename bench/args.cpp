// SPDX-License-Identifier: MIT
// The benchmark's command line (see args.h).
#include "args.h"

#include <cstddef>
#include <exception>
#include <stdexcept>

namespace bench {

// Turns the words after the subcommand into a map from name to value once, in the constructor, and
// answers lookups from it without changing it. Construction checks names only; whether a value is
// a number or a switch is checked when whole, real or onOff is asked for it. Those three fetch
// through text, so a fallback passes the same checks as a given value. Failures are thrown as
// std::invalid_argument.
Args::Args(int argc, char** argv, const std::set<std::string>& known) {
    for (int index = 2; index < argc; ++index) {
        const std::string word = argv[index];
        if (word.rfind("--", 0) != 0 || known.count(word.substr(2)) == 0) {
            throw std::invalid_argument("unknown option '" + word + "'");
        }
        if (index + 1 >= argc) {
            throw std::invalid_argument("option '" + word + "' needs a value");
        }
        // The increment steps over the value, so a value may itself begin with "--"; a repeated
        // option keeps its last value.
        values_[word.substr(2)] = argv[++index];
    }
}

std::string Args::text(const std::string& name, const char* fallback) const {
    const auto found = values_.find(name);
    if (found != values_.end()) {
        return found->second;
    }
    if (fallback == nullptr) {
        throw std::invalid_argument("option '--" + name + "' is required");
    }
    return fallback;
}

long Args::whole(const std::string& name, const char* fallback) const {
    const std::string value = text(name, fallback);
    size_t used = 0;
    long parsed = 0;
    try {
        parsed = std::stol(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stol stops at the first character it can't use: "5x" gives 5 with one of two characters
    // used, and is refused.
    if (used != value.size() || parsed <= 0) {
        throw std::invalid_argument("option '--" + name + "' needs a positive whole number, not '" + value + "'");
    }
    return parsed;
}

double Args::real(const std::string& name, const char* fallback) const {
    const std::string value = text(name, fallback);
    size_t used = 0;
    double parsed = 0;
    try {
        parsed = std::stod(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Written as a negation so that NaN, which stod accepts, is refused too.
    if (used != value.size() || !(parsed > 0)) {
        throw std::invalid_argument("option '--" + name + "' needs a positive number, not '" + value + "'");
    }
    return parsed;
}

bool Args::onOff(const std::string& name, const char* fallback) const {
    const std::string value = text(name, fallback);
    if (value != "on" && value != "off") {
        throw std::invalid_argument("option '--" + name + "' is on or off, not '" + value + "'");
    }
    return value == "on";
}

}  // namespace bench
