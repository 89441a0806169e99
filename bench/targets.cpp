// SPDX-License-Identifier: MIT
// The targets table, from the figures compare and bench/run recorded.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "report.h"

namespace bench {
namespace {

struct Figures {
    std::map<std::string, std::vector<double>> values;

    double at(const std::string& key, std::size_t index = 0) const {
        const auto found = values.find(key);
        if (found == values.end() || found->second.size() <= index) {
            throw std::runtime_error("no figure " + key);
        }
        return found->second[index];
    }
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

Figures readFigures(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    Figures figures;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        for (double value; fields >> value;) {
            figures.values[key].push_back(value);
        }
    }
    return figures;
}

std::string number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string millions(double instructions) {
    return number(instructions / 1e6, "%.2f M");
}

}  // namespace

void targets(const std::string& path) {
    const Figures f = readFigures(path);
    struct Row {
        std::string figure, today, measured, target;
        bool met;
    };
    std::vector<Row> rows;
    const auto instr = [&](const std::string& mode, const std::string& variant, const char* phase) {
        return f.at("instr." + mode + "." + variant + "." + phase);
    };
    // A same-round ratio with its spread over the rounds.
    const auto ratio = [&](const std::string& key, const char* format) {
        return number(f.at(key), format) + " [" + number(f.at(key, 1), "%.2f") + ", " + number(f.at(key, 2), "%.2f") +
               "]";
    };
    const double off = instr("https-off", "client-reused", "later");
    {
        const double on = instr("https-verify", "client-reused", "later");
        const double before = instr("https-verify", "libcurl-copying", "later");
        rows.push_back({"instructions per verifying HTTPS GET, reused client, after the first",
                        millions(before) + " = " + number(before / off, "%.1fx") + " verification off",
                        millions(on) + " = " + number(on / off, "%.2fx") + " verification off (" + millions(off) +
                            "); its first get " + millions(instr("https-verify", "client-reused", "first")),
                        "<= 1.25x verification off", on <= 1.25 * off});
    }
    rows.push_back({"verifying HTTPS GETs per second, reused client", number(f.at("value.d.libcurl-copying"), "%.1f/s"),
                    number(f.at("value.d.client-reused"), "%.0f/s") + " = " +
                        ratio("ratio.d.client-reused/libcurl-copying", "%.1fx") + " today",
                    ">= 10x today", f.at("ratio.d.client-reused/libcurl-copying") >= 10});
    rows.push_back({"peak memory for a " + number(f.at("large-mib"), "%.0f") + " MiB body, fresh client",
                    number(f.at("peak.b.libcurl-copying"), "%.3fx the body"),
                    number(f.at("peak.b.client-fresh"), "%.3fx the body"), "<= 1.10x",
                    f.at("peak.b.client-fresh") <= 1.10});
    rows.push_back({number(f.at("large-mib"), "%.0f") + " MiB throughput, fresh client",
                    number(f.at("value.b.libcurl-copying"), "%.0f MB/s"),
                    number(f.at("value.b.client-fresh"), "%.0f MB/s") + " = " +
                        ratio("ratio.b.client-fresh/libcurl-copying", "%.2fx") + " the copying twin",
                    ">= 1.3x the copying twin", f.at("ratio.b.client-fresh/libcurl-copying") >= 1.3});
    rows.push_back({"small HTTP GETs with keep-alive on", number(f.at("value.a.libcurl-copying"), "%.0f/s"),
                    number(f.at("value.a.client-keepalive"), "%.0f/s") + " = " +
                        ratio("ratio.a.client-keepalive/client-reused", "%.2fx") + " keep-alive off (reused, " +
                        number(f.at("value.a.client-reused"), "%.0f/s") + "), " +
                        ratio("ratio.a.client-keepalive/client-fresh", "%.2fx") + " a fresh client",
                    ">= 2.2x keep-alive off", f.at("ratio.a.client-keepalive/client-reused") >= 2.2});
    rows.push_back({"verifying HTTPS GETs with keep-alive on", number(f.at("value.d.libcurl-copying"), "%.1f/s"),
                    number(f.at("value.d.client-keepalive"), "%.0f/s") + " = " +
                        ratio("ratio.d.client-keepalive/libcurl-copying", "%.0fx") + " today",
                    ">= 100x today's default", f.at("ratio.d.client-keepalive/libcurl-copying") >= 100});
    double worst = 0;
    std::string worstMode, all;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        for (const auto& [client, twin] :
             {std::pair{"client-fresh", "twin-fresh"}, std::pair{"client-reused", "twin-kept"},
              std::pair{"client-keepalive", "twin-keepalive"}}) {
            if (!f.has(std::string("instr.") + mode + "." + client + ".later")) {
                continue;
            }
            const double each = instr(mode, client, "later") / instr(mode, twin, "later");
            all += std::string(all.empty() ? "" : ", ") + mode + " " + (client + 7) + " " + number(each, "%.4f");
            if (each > worst) {
                worst = each;
                worstMode = std::string(mode) + ", " + (client + 7);
            }
        }
    }
    rows.push_back({"instructions per GET, client / its libcurl twin, every mode", "1.009 (HTTP, the previous report)",
                    "at most " + number(worst, "%.4f") + " (" + worstMode + ")", "<= 1.02", worst <= 1.02});

    // Against how the client held libcurl before: one easy handle kept and reset, where it now keeps a multi handle
    // and gives every get an easy handle of its own.
    const auto beforeOf = [](const std::string& variant) {
        return variant == "client-fresh"    ? "twin-fresh-before"
               : variant == "client-reused" ? "twin-kept-before"
                                            : "twin-keepalive-before";
    };
    double worstDefault = 0;
    std::string worstDefaultMode, defaultBefore, defaultMeasured;
    for (const char* mode : {"http", "https-verify"}) {
        for (const std::string client : {"client-fresh", "client-reused"}) {
            const std::string before = beforeOf(client);
            if (!f.has("instr." + std::string(mode) + "." + before + ".later")) {
                continue;
            }
            const double each = instr(mode, client, "later") / instr(mode, before, "later");
            const std::string where = std::string(mode) + " " + client.substr(7);
            defaultBefore += (defaultBefore.empty() ? "" : ", ") + where + " " +
                             number(instr(mode, before, "later"), "%.0f");
            defaultMeasured += (defaultMeasured.empty() ? "" : ", ") + where + " " + number(each, "%.4fx");
            if (each > worstDefault) {
                worstDefault = each;
                worstDefaultMode = where;
            }
        }
    }
    if (!worstDefaultMode.empty()) {
        rows.push_back({"instructions per GET, keep-alive off (a new connection per get), client / the twin before",
                        defaultBefore,
                        "at most " + number(worstDefault, "%.4fx") + " (" + worstDefaultMode + "): " + defaultMeasured,
                        "<= 1.02x the twin before", worstDefault <= 1.02});
    }
    if (f.has("ratio.a.client-keepalive/twin-keepalive-before")) {
        rows.push_back({"small HTTP GETs with keep-alive on, client / the twin before",
                        number(f.at("value.a.twin-keepalive-before"), "%.0f/s"),
                        number(f.at("value.a.client-keepalive"), "%.0f/s") + " = " +
                            ratio("ratio.a.client-keepalive/twin-keepalive-before", "%.3fx") + " the twin before",
                        ">= 0.95x the twin before", f.at("ratio.a.client-keepalive/twin-keepalive-before") >= 0.95});
    }
    if (f.has("instr.http.twin-keepalive-before.later")) {
        const double now = instr("http", "client-keepalive", "later");
        const double before = instr("http", "twin-keepalive-before", "later");
        rows.push_back({"instructions per small HTTP GET with keep-alive on, client / the twin before",
                        number(before, "%.0f"),
                        number(now, "%.0f") + " = " + number(now / before, "%.4fx") + " the twin before (its twin " +
                            number(instr("http", "twin-keepalive", "later"), "%.0f") + ")",
                        "<= 1.20x the twin before", now <= 1.20 * before});
    }

    std::printf("| figure | today (the client before: a new handle per get, body copied) | measured | target | met |\n"
                "|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.today.c_str(), row.measured.c_str(),
                    row.target.c_str(), row.met ? "yes" : "NO");
    }
    std::printf("Ratios are medians over the rounds [min, max] of ratios taken within a round. Client / twin "
                "instructions, every mode:\n  %s\n",
                all.c_str());
    std::string againstBefore;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        for (const std::string client : {"client-fresh", "client-reused", "client-keepalive"}) {
            const std::string before = beforeOf(client);
            const std::string twin = client == "client-fresh"    ? "twin-fresh"
                                     : client == "client-reused" ? "twin-kept"
                                                                 : "twin-keepalive";
            if (!f.has("instr." + std::string(mode) + "." + before + ".later")) {
                continue;
            }
            const double was = instr(mode, before, "later");
            againstBefore += std::string(againstBefore.empty() ? "" : "\n  ") + mode + " " + client.substr(7) +
                             ": client " + number(instr(mode, client, "later") / was, "%.4f") + ", twin " +
                             number(instr(mode, twin, "later") / was, "%.4f");
        }
    }
    if (!againstBefore.empty()) {
        std::printf("Instructions after the first get, client and its twin / the twin before (one easy handle kept "
                    "and reset):\n  %s\n",
                    againstBefore.c_str());
    }
    // The cost of libcurl's 512 KiB receive buffer on a small GET, beside its default 16 KiB.
    std::printf("\nA 512 KiB receive buffer (CURLOPT_BUFFERSIZE) on a small GET, libcurl twin with a fresh handle:\n");
    for (const auto& [workload, mode, title] :
         {std::tuple{"a", "http", "HTTP"}, std::tuple{"d", "https-verify", "HTTPS, verifying"}}) {
        const std::string ratioKey = std::string("ratio.") + workload + ".twin-fresh-buffer/twin-fresh-16k";
        std::string line = std::string("  ") + title + ": rate " +
                           (f.has(ratioKey)
                                ? number(f.at(ratioKey), "%.3fx") + " [" + number(f.at(ratioKey, 1), "%.3f") + ", " +
                                      number(f.at(ratioKey, 2), "%.3f") + "]"
                                : std::string("-"));
        const std::string buffered = std::string("instr.") + mode + ".twin-fresh-buffer.later";
        if (f.has(buffered)) {
            const double with = f.at(buffered);
            const double without = instr(mode, "twin-fresh-16k", "later");
            line += ", instructions " + number(with, "%.0f") + " / " + number(without, "%.0f") + " = " +
                    number(with / without, "%.4fx");
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace bench
