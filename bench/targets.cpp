// SPDX-License-Identifier: MIT
// The targets table, from the figures compare and bench/run recorded.
#include <algorithm>
#include <cmath>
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

// One line of the table. The target is only text: met is worked out separately where the row is
// built, so a changed limit has to be changed in both places.
struct Row {
    std::string figure, today, measured, target;
    bool met;
};

// The recorded numbers by key. A ratio or another figure taken over rounds holds three of them:
// the median at index 0, the minimum at 1 and the maximum at 2.
struct Figures {
    std::map<std::string, std::vector<double>> values;

    // Throws for an unknown key and also for an index past the numbers recorded, so a figure that
    // lacks its spread stops the report instead of printing a made-up value.
    double at(const std::string& key, std::size_t index = 0) const {
        const auto found = values.find(key);
        if (found == values.end() || found->second.size() <= index) {
            throw std::runtime_error("no figure " + key);
        }
        return found->second[index];
    }
    // Tells only that the key is there, not how many numbers it has. readFigures makes an entry
    // only when it has a number to add, so index 0 exists whenever this is true.
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

// Each line is a key followed by numbers parted by white space: "ratio.x 1.05 0.98 1.10" gives
// three values under ratio.x.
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
        // Reading stops at the first field that is not a number. A blank line or a key with no
        // number after it leaves no entry, and a key found on two lines gets the values of both,
        // in file order.
        for (double value; fields >> value;) {
            // operator[] makes the vector on the first number of a key, which is why an entry is
            // never empty.
            figures.values[key].push_back(value);
        }
    }
    return figures;
}

// The format must take exactly one double. Text longer than 63 characters is cut by snprintf
// rather than written past the buffer.
std::string number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string millions(double instructions) {
    return number(instructions / 1e6, "%.2f M");
}

// The sign is printed even for a gain, since the part is usually a difference: percent(5, 1000)
// gives "+0.500%".
std::string percent(double part, double whole) {
    return number(100.0 * part / whole, "%+.3f%%");
}

// The chunked body, the CA directory's cost, the bodies sent and fetch(): each where its figures were recorded.
void requestRows(const Figures& f, std::vector<Row>& rows) {
    // Counts taken after the first request, under the "later" phase. A missing one throws, so the
    // blocks below test a key with has() before they use it.
    const auto instr = [&](const std::string& mode, const std::string& variant) {
        return f.at("instr." + mode + "." + variant + ".later");
    };
    // The median in the caller's format, then minimum and maximum with two decimals, as in "0.97x
    // [0.95, 1.01]". The key needs all three values or at() throws.
    const auto spread = [&](const std::string& key, const char* format) {
        return number(f.at(key), format) + " [" + number(f.at(key, 1), "%.2f") + ", " + number(f.at(key, 2), "%.2f") +
               "]";
    };
    const std::string mib = f.has("large-mib") ? number(f.at("large-mib"), "%.0f") + " MiB" : "large";
    // These two peaks decide whether the chunked body was measured. The throughput figures read
    // further down are expected to come with them; without them at() ends the report.
    if (f.has("peak.f.client-fresh") && f.has("peak.f.libcurl-appending")) {
        const double client = f.at("peak.f.client-fresh");
        const double plain = f.at("peak.f.libcurl-appending");
        // Both peaks are multiples of the body's size, so their quotient compares the two programs
        // directly: 1.030 against 1.020 gives 1.010x, within the 1.02 allowed.
        rows.push_back({"peak memory for a chunked " + mib + " body (no Content-Length), fresh client",
                        number(plain, "%.3fx the body") + " (plain libcurl appending to a std::string)",
                        number(client, "%.3fx the body") + " = " + number(client / plain, "%.3fx") + " plain libcurl's",
                        "<= 1.02x plain libcurl appending", client <= 1.02 * plain});
        rows.push_back({"chunked " + mib + " throughput, fresh client",
                        number(f.at("value.f.libcurl-appending"), "%.0f MB/s") + " (plain libcurl appending)",
                        number(f.at("value.f.client-fresh"), "%.0f MB/s") + " = " +
                            spread("ratio.f.client-fresh/libcurl-appending", "%.2fx") + " plain libcurl's",
                        ">= 0.90x plain libcurl appending", f.at("ratio.f.client-fresh/libcurl-appending") >= 0.90});
    }
    // The twin without the directory callback was added to the figures for this row, so its key
    // stands for the whole group.
    if (f.has("instr.https-verify.twin-kept-nodir.later")) {
        const double without = instr("https-verify", "twin-kept-nodir");
        const double with = instr("https-verify", "twin-kept");
        const double client = instr("https-verify", "client-reused");
        // Two differences must each stay within 1% of the client's count: the callback's own cost
        // between the twins, and the client's distance from the twin without it. With a client at
        // 2,000,000 instructions, each may be up to 20,000.
        rows.push_back(
            {"instructions of the CA directory check per verifying HTTPS GET, reused client",
             number(without, "%.0f") + " (its twin without the directory callback)",
             number(with - without, "%+.0f") + " = " + percent(with - without, client) + " of the client's get (" +
                 number(client, "%.0f") + "; client - twin without: " + percent(client - without, client) + ")",
             "<= 1% of a verifying get", with - without <= 0.01 * client && client - without <= 0.01 * client});
    }
    if (f.has("instr.https-verify.twin-keepalive-nodir.later")) {
        const double without = instr("https-verify", "twin-keepalive-nodir");
        const double with = instr("https-verify", "twin-keepalive");
        // -1 stands for a callback count that was not recorded. It shows in the text and, not
        // being 0, makes the row say NO, so a missing measurement cannot pass for a callback that
        // did not run.
        const double callback = f.has("cadir-callback.https-verify.twin-keepalive")
                                    ? f.at("cadir-callback.https-verify.twin-keepalive")
                                    : -1;
        // This count is there for comparison only and has no part in met, so a dash will do when
        // it is missing.
        const std::string handshake = f.has("cadir-callback.https-verify.twin-kept")
                                          ? number(f.at("cadir-callback.https-verify.twin-kept"), "%.0f")
                                          : std::string("-");
        // The share is taken of the twin with the callback, not of the client as in the row above.
        // Met needs both a callback that ran zero times and a difference of at most 1%.
        rows.push_back(
            {"instructions of the CA directory check per keep-alive verifying GET on a kept connection",
             number(without, "%.0f") + " (its twin without the directory callback)",
             number(with - without, "%+.0f") + " = " + percent(with - without, with) +
                 " (setting the callback); the callback itself ran " + number(callback, "%.0f") + " per get (" +
                 handshake +
                 " per get with a handshake on a reused client, OpenSSL's own verification it calls included)",
             "nothing: the callback never runs, <= 1% in all", callback == 0 && with - without <= 0.01 * with});
    }
    // The key letter picks the rates and ratios, the mode picks the instruction counts: g goes
    // with "post", h with "put". The two must stay paired, as the figures file names them apart.
    for (const auto& [key, mode, title] :
         {std::tuple<std::string, std::string, std::string>{"g", "post", "small JSON POST"},
          std::tuple<std::string, std::string, std::string>{"h", "put", mib + " PUT"}}) {
        if (!f.has(std::string("instr.") + mode + ".client-upload.later")) {
            continue;
        }
        const double client = instr(mode, "client-upload");
        const double twin = instr(mode, "twin-upload");
        // The small POST is rated in requests per second, the large PUT in megabytes per second;
        // the same format serves the client and cpp-httplib.
        const std::string unit = key == "g" ? "%.0f/s" : "%.0f MB/s";
        std::string today = "twin " + number(twin, "%.0f");
        std::string rates;
        // Rates are optional and only add to the text. The row is judged by instructions alone, so
        // it can be built from counts without a timed run.
        if (f.has(std::string("value.") + key + ".client-upload")) {
            rates = ", " + number(f.at(std::string("value.") + key + ".client-upload"), unit.c_str()) + " = " +
                    spread(std::string("ratio.") + key + ".client-upload/twin-upload", "%.2fx") + " the twin";
            // The cpp-httplib comparison is optional within the rates, and its count is tested
            // again below on its own, as one may be recorded without the other.
            if (f.has(std::string("ratio.") + key + ".client-upload/httplib-upload")) {
                rates += ", " + spread(std::string("ratio.") + key + ".client-upload/httplib-upload", "%.2fx") +
                         " cpp-httplib (" +
                         number(f.at(std::string("value.") + key + ".httplib-upload"), unit.c_str()) + ")";
            }
        }
        if (f.has(std::string("instr.") + mode + ".httplib-upload.later")) {
            today += ", cpp-httplib " + number(instr(mode, "httplib-upload"), "%.0f");
        }
        // With a twin at 500,000 instructions the client may use up to 510,000.
        rows.push_back({std::string("instructions per ") + title + ", reused client / its libcurl twin", today,
                        number(client, "%.0f") + " = " + number(client / twin, "%.4fx") + rates, "<= 1.02x",
                        client <= 1.02 * twin});
    }
    if (f.has("instr.kept-post.client-upload-keepalive.later")) {
        const double client = instr("kept-post", "client-upload-keepalive");
        const double twin = instr("kept-post", "twin-upload-keepalive");
        // The same twin without its guard against resends. It only serves to show in the text what
        // the guard costs; the client is held to the guarded twin, which does the same work.
        const double unguarded = instr("kept-post", "twin-upload-keepalive-unguarded");
        std::string rates;
        if (f.has("value.i.client-upload-keepalive")) {
            rates = ", " + number(f.at("value.i.client-upload-keepalive"), "%.0f/s") + " = " +
                    spread("ratio.i.client-upload-keepalive/twin-upload-keepalive", "%.2fx") + " the twin";
        }
        // The guard's cost is given as a share of the unguarded count: 101,000 against 100,000
        // prints "+1.000%".
        rows.push_back({"instructions per small JSON POST to nginx, keep-alive client / its libcurl twin",
                        "twin " + number(twin, "%.0f") + "; without the guard of libcurl's resends " +
                            number(unguarded, "%.0f") + " (the guard " + percent(twin - unguarded, unguarded) + ")",
                        number(client, "%.0f") + " = " + number(client / twin, "%.4fx") + rates, "<= 1.02x",
                        client <= 1.02 * twin});
    }
    // Peaks here are fractions of the body's size, as the "x the body" format shows, so 1.10
    // allows a tenth more than one further copy of the body.
    if (f.has("peak.h.client-upload")) {
        std::string others = "twin " + number(f.at("peak.h.twin-upload"), "%.4fx");
        if (f.has("peak.h.httplib-upload")) {
            others += ", cpp-httplib " + number(f.at("peak.h.httplib-upload"), "%.3fx");
        }
        rows.push_back({"peak memory of a " + mib + " PUT beyond the body the caller holds, reused client", others,
                        number(f.at("peak.h.client-upload"), "%.4fx the body"), "<= 1.10x",
                        f.at("peak.h.client-upload") <= 1.10});
    }
    std::string measured;
    // Starts below the ratios to come, so the first pair measured replaces it. The row is judged
    // by the worse of the pairs.
    double worst = 0;
    for (const auto& [fetch, get] :
         {std::pair{"client-fetch", "client-reused"}, std::pair{"client-fetch-keepalive", "client-keepalive"}}) {
        // A mode without a fetch() count is passed over. If both are missing, measured stays empty
        // and no row is added.
        if (!f.has(std::string("instr.http.") + fetch + ".later")) {
            continue;
        }
        const double each = instr("http", fetch) / instr("http", get);
        worst = std::max(worst, each);
        // get + 7 steps over the seven characters of "client-", leaving "reused" or "keepalive".
        // The variant names in the list must keep that prefix.
        measured += (measured.empty() ? "" : ", ") + std::string(get + 7) + " " + number(instr("http", fetch), "%.0f") +
                    " = " + number(each, "%.4fx");
    }
    if (!measured.empty()) {
        // Both get() counts are read here, even if only one fetch() variant was recorded, so the
        // figures need both of them once this row is built.
        rows.push_back({"instructions per small HTTP GET, fetch() / get()",
                        "get(): reused " + number(instr("http", "client-reused"), "%.0f") + ", keepalive " +
                            number(instr("http", "client-keepalive"), "%.0f"),
                        measured, "<= 1.02x get()", worst <= 1.02});
    }
}

// A Request of the caller's own (compare's m, p, r and s): the multipart upload from a file, the form POST and the
// GET with a line of its own beside their twins, and send() of a Request with nothing set beside the library before
// Request had setters (bench/run --requests builds both).
void requestValueRows(const Figures& f, std::vector<Row>& rows) {
    // Same form as in requestRows: median in the given format, then the minimum and maximum in
    // brackets.
    const auto spread = [&](const std::string& key, const char* format) {
        return number(f.at(key), format) + " [" + number(f.at(key, 1), "%.2f") + ", " + number(f.at(key, 2), "%.2f") +
               "]";
    };
    if (f.has("ratio.m.client-multipart/twin-multipart")) {
        const std::string mib = f.has("upload-mib") ? number(f.at("upload-mib"), "%.0f") + " MiB" : "large";
        rows.push_back({"multipart upload of a " + mib + " file (one part from disk), reused client / its twin",
                        number(f.at("value.m.twin-multipart"), "%.0f MB/s") + " (the twin: curl_mime_filedata)",
                        number(f.at("value.m.client-multipart"), "%.0f MB/s") + " = " +
                            spread("ratio.m.client-multipart/twin-multipart", "%.3fx") + " the twin",
                        ">= 0.95x the twin", f.at("ratio.m.client-multipart/twin-multipart") >= 0.95});
        // The median resident peak in MiB. The row below prints it with its spread.
        const double client = f.at("resident-mib.m.client-multipart");
        // The peak.m figure is a multiple of the uploaded file's size, so times upload-mib it
        // becomes MiB: 0.02 of a 512 MiB file is 10.24 MiB. Met looks at index 2, the maximum, so
        // a single round at 64 MiB or more misses the target even when the median is below.
        rows.push_back({"peak resident memory (VmHWM) of the process during that upload",
                        "twin " + spread("resident-mib.m.twin-multipart", "%.1f MiB"),
                        spread("resident-mib.m.client-multipart", "%.1f MiB") + " (" +
                            number(f.at("peak.m.client-multipart") * f.at("upload-mib"), "%.2f MiB") +
                            " above its resident memory before the upload)",
                        "< 64 MiB", f.at("resident-mib.m.client-multipart", 2) < 64 && client < 64});
    }
    // Each entry names the mode of the instruction counts, the key letter of the rates, the two
    // variants and the title. The first makes the keys "instr.form.client-form-keepalive.later"
    // and "ratio.p.client-form-keepalive/twin-form-keepalive".
    for (const auto& [mode, key, client, twin, title] :
         {std::tuple<std::string, std::string, std::string, std::string, std::string>{
              "form", "p", "client-form-keepalive", "twin-form-keepalive", "form POST (form() of 4 fields)"},
          std::tuple<std::string, std::string, std::string, std::string, std::string>{
              "http", "r", "client-header-keepalive", "twin-header-keepalive",
              "small GET with a header line of its own (header())"}}) {
        const std::string clientKey = "instr." + mode + "." + client + ".later";
        const std::string twinKey = "instr." + mode + "." + twin + ".later";
        // Both counts are needed for the ratio, so a half-recorded pair is left out of the table
        // instead of throwing.
        if (!f.has(clientKey) || !f.has(twinKey)) {
            continue;
        }
        const double ours = f.at(clientKey);
        const double theirs = f.at(twinKey);
        std::string measured = number(ours, "%.0f") + " = " + number(ours / theirs, "%.4fx");
        const std::string ratioKey = "ratio." + key + "." + client + "/" + twin;
        // The rate is extra text, as in requestRows; met rests on the instruction counts.
        if (f.has(ratioKey)) {
            measured += "; rate " + number(f.at("value." + key + "." + client), "%.0f/s") + " = " +
                        spread(ratioKey, "%.3fx") + " the twin's";
        }
        std::string today = "twin " + number(theirs, "%.0f");
        // Only the GET with a header line has a plain GET to stand beside. Showing that ratio too
        // lets a reader tell the cost of the added line from a gap that was there without it.
        if (key == "r" && f.has("instr.http.client-keepalive.later") && f.has("instr.http.twin-keepalive.later")) {
            const double get = f.at("instr.http.client-keepalive.later");
            const double twinGet = f.at("instr.http.twin-keepalive.later");
            today += "; without the line: get() " + number(get, "%.0f") + " / twin " + number(twinGet, "%.0f") + " = " +
                     number(get / twinGet, "%.4fx");
        }
        rows.push_back({"instructions per " + title + ", keep-alive client / its libcurl twin", today, measured,
                        "<= 1.02x", ours <= 1.02 * theirs});
    }
    std::string commit = "the library before";
    for (const auto& [name, values] : f.values) {
        // The commit is carried in the key itself, after the 14 characters of "before-commit.":
        // "before-commit.abc" gives "the library at abc". The line still needs a number after the
        // key, or readFigures drops it. With more than one such key, the last in sorted order is
        // used.
        if (name.rfind("before-commit.", 0) == 0) {
            commit = "the library at " + name.substr(14);
        }
    }
    // The same benchmark code in both builds: what its twin's count moves between them is noise.
    const auto moved = [&](const std::string& variant) {
        const std::string before = "instr.before-http." + variant + ".later";
        const std::string now = "instr.http." + variant + ".later";
        return f.has(before) && f.has(now) ? f.at(now) - f.at(before) : 0.0;
    };
    // The first two numbers under ".repeats" are the low and high counts of repeated runs: 100,000
    // and 100,250 give a range of 250. Without them the range is 0, which makes the test below
    // stricter, not looser.
    const auto range = [&](const std::string& key) {
        return f.has(key + ".repeats") ? f.at(key + ".repeats", 1) - f.at(key + ".repeats") : 0.0;
    };
    for (const auto& [variant, title] :
         {std::pair<std::string, std::string>{"client-send-keepalive", "keep-alive"},
          std::pair<std::string, std::string>{"client-send", "reused, keep-alive off"}}) {
        const std::string before = "instr.before-http." + variant + ".later";
        const std::string now = "instr.http." + variant + ".later";
        // Without a count from both builds there is nothing to compare, so the variant gets no
        // row.
        if (!f.has(before) || !f.has(now)) {
            continue;
        }
        const double difference = f.at(now) - f.at(before);
        // The widest of three measures: the repeats' spread in either build and how far the twin
        // moved. With 120, 80 and a twin at -200 the noise is 200, so a difference of 150 counts
        // as nothing measurable.
        const double noise = std::max({range(before), range(now), std::abs(moved("twin-keepalive"))});
        std::string measured = number(f.at(now), "%.0f") + ": " + number(difference, "%+.0f") + " = " +
                               percent(difference, f.at(before)) + ", the counts' noise " + number(noise, "%.0f") +
                               " (the repeats' spread, the twin's move between the builds)";
        // The program's own instructions (the library's and the benchmark's code, no libcurl or libc) hardly move
        // with the wait: the better sight of what the library's code adds.
        bool met = std::abs(difference) <= noise;
        const std::string programBefore = "program.before-http." + variant;
        const std::string programNow = "program.http." + variant;
        // The program's own counts are optional. Without them the row is judged by the whole count
        // alone.
        if (f.has(programBefore) && f.has(programNow)) {
            const double added = f.at(programNow) - f.at(programBefore);
            // The twin's own move needs its count from both builds; otherwise it is 0 and only the
            // 0.1% allowance below is left.
            const double twinMoved = f.has("program.http.twin-keepalive") && f.has("program.before-http.twin-keepalive")
                                         ? f.at("program.http.twin-keepalive") -
                                               f.at("program.before-http.twin-keepalive")
                                         : 0.0;
            measured += "; the program's own code " + number(f.at(programBefore), "%.0f") + " -> " +
                        number(f.at(programNow), "%.0f") + " = " + number(added, "%+.0f") + " (" +
                        percent(added, f.at(before)) + " of the request; the twin's " + number(twinMoved, "%+.0f") +
                        ")";
            // This can only tighten the verdict, as both tests must hold. The allowance is the
            // larger of the twin's move and 0.1% of the whole request before: for 100,000
            // instructions that is 100, or 150 if the twin moved by 150.
            met = met && std::abs(added) <= std::max(std::abs(twinMoved), 0.001 * f.at(before));
        }
        // commit.substr(4) drops the leading "the ", so "the library at abc" becomes "library at
        // abc" in the second column. Both texts that commit can hold begin that way and have to go
        // on doing so.
        rows.push_back({"instructions per small GET through send() of a Request with nothing set, " + title +
                            ": now / " + commit + " (Request without setters)",
                        number(f.at(before), "%.0f") + " (" + commit.substr(4) + ")", measured,
                        "nothing measurable: the count within its noise, the program's own code within 0.1%", met});
    }
}

// Writes a Markdown table. The caller names the second column, since what the figures stand beside
// differs between the full report and the one for --requests.
void printRows(const std::vector<Row>& rows, const char* today) {
    std::printf("| figure | %s | measured | target | met |\n|---|---|---|---|---|\n", today);
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.today.c_str(), row.measured.c_str(),
                    row.target.c_str(), row.met ? "yes" : "NO");
    }
}

}  // namespace

// Rows are gathered first and printed together, so a figure missing from them throws before a line
// of the table is out. The exceptions of readFigures and at() pass to the caller.
void targets(const std::string& path) {
    const Figures f = readFigures(path);
    std::vector<Row> rows;
    // This key tells the two kinds of figures file apart. Past this point it is known to exist,
    // and many rows below read their figures without asking has() first, so the full report needs
    // a full recording.
    if (!f.has("instr.https-off.client-reused.later")) {
        // Figures of bench/run --requests: its rows alone.
        requestValueRows(f, rows);
        printRows(rows, "beside");
        return;
    }
    // Unlike the helper in requestRows, this one takes the phase, as the first request of a client
    // is reported apart from the later ones.
    const auto instr = [&](const std::string& mode, const std::string& variant, const char* phase) {
        return f.at("instr." + mode + "." + variant + "." + phase);
    };
    // A same-round ratio with its spread over the rounds.
    const auto ratio = [&](const std::string& key, const char* format) {
        return number(f.at(key), format) + " [" + number(f.at(key, 1), "%.2f") + ", " + number(f.at(key, 2), "%.2f") +
               "]";
    };
    // The base for the next row: the same reused client with verification off. If it takes 400,000
    // instructions, the verifying get may take 500,000.
    const double off = instr("https-off", "client-reused", "later");
    {
        const double on = instr("https-verify", "client-reused", "later");
        // The copying libcurl variant stands for the client before, the "today" of the table's
        // second column.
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
    // Peaks are multiples of the body's size, so the limit of 1.10 holds for whatever size
    // large-mib gives.
    rows.push_back({"peak memory for a " + number(f.at("large-mib"), "%.0f") + " MiB body, fresh client",
                    number(f.at("peak.b.libcurl-copying"), "%.3fx the body"),
                    number(f.at("peak.b.client-fresh"), "%.3fx the body"), "<= 1.10x",
                    f.at("peak.b.client-fresh") <= 1.10});
    rows.push_back({number(f.at("large-mib"), "%.0f") + " MiB throughput, fresh client",
                    number(f.at("value.b.libcurl-copying"), "%.0f MB/s"),
                    number(f.at("value.b.client-fresh"), "%.0f MB/s") + " = " +
                        ratio("ratio.b.client-fresh/libcurl-copying", "%.2fx") + " the copying twin",
                    ">= 1.3x the copying twin", f.at("ratio.b.client-fresh/libcurl-copying") >= 1.3});
    // Two ratios are shown, against a reused client with keep-alive off and against a fresh
    // client, but only the first decides met.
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
    // worst, its mode and the list of all ratios are built in one pass. The list is printed below
    // the table, where the row has only the worst.
    double worst = 0;
    std::string worstMode, all;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        // Each client variant is set against the twin that handles its connections in the same
        // way. A mismatched pair would compare different work.
        for (const auto& [client, twin] :
             {std::pair{"client-fresh", "twin-fresh"}, std::pair{"client-reused", "twin-kept"},
              std::pair{"client-keepalive", "twin-keepalive"}}) {
            // Only the client's count is tested. Once it is there, its twin's must be too, or
            // instr() throws.
            if (!f.has(std::string("instr.") + mode + "." + client + ".later")) {
                continue;
            }
            const double each = instr(mode, client, "later") / instr(mode, twin, "later");
            // client + 7 skips "client-", so an entry reads like "http reused 1.0050".
            all += std::string(all.empty() ? "" : ", ") + mode + " " + (client + 7) + " " + number(each, "%.4f");
            // The strict comparison keeps the first mode named when two ratios are equal.
            if (each > worst) {
                worst = each;
                worstMode = std::string(mode) + ", " + (client + 7);
            }
        }
    }
    // The second column is fixed text here, not a figure read from the file. The check on worst
    // covers the nine combinations of mode and client that were recorded.
    rows.push_back({"instructions per GET, client / its libcurl twin, every mode", "1.009 (HTTP, the previous report)",
                    "at most " + number(worst, "%.4f") + " (" + worstMode + ")", "<= 1.02", worst <= 1.02});

    // Against how the client held libcurl before: one easy handle kept and reset, where it now keeps a multi handle
    // and gives every get an easy handle of its own.
    const auto beforeOf = [](const std::string& variant) {
        return variant == "client-fresh"    ? "twin-fresh-before"
               : variant == "client-reused" ? "twin-kept-before"
                                            : "twin-keepalive-before";
    };
    // Only the two variants that open a new connection per get are compared in this loop;
    // keep-alive has rows of its own further down with other limits.
    double worstDefault = 0;
    std::string worstDefaultMode, defaultBefore, defaultMeasured;
    for (const char* mode : {"http", "https-verify"}) {
        for (const std::string client : {"client-fresh", "client-reused"}) {
            const std::string before = beforeOf(client);
            // The "before" twins may be missing from a recording, so this loop tests for them,
            // while the client's own count is then taken as given.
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
    // A mode is set once a ratio above 0 was seen, so an empty one means that none of the twins
    // before was recorded and the row is left out.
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
    // The limit is wider here, 1.20 instead of 1.02. The count of today's twin is printed too, so
    // a reader can see how much of the rise plain libcurl shows when driven the new way.
    if (f.has("instr.http.twin-keepalive-before.later")) {
        const double now = instr("http", "client-keepalive", "later");
        const double before = instr("http", "twin-keepalive-before", "later");
        rows.push_back({"instructions per small HTTP GET with keep-alive on, client / the twin before",
                        number(before, "%.0f"),
                        number(now, "%.0f") + " = " + number(now / before, "%.4fx") + " the twin before (its twin " +
                            number(instr("http", "twin-keepalive", "later"), "%.0f") + ")",
                        "<= 1.20x the twin before", now <= 1.20 * before});
    }

    // The order of these calls is the order of the rows in the table. Both functions add nothing
    // for groups whose leading figures were not recorded.
    requestRows(f, rows);
    requestValueRows(f, rows);

    printRows(rows, "today (the client before: a new handle per get, body copied)");
    std::printf("Ratios are medians over the rounds [min, max] of ratios taken within a round. Client / twin "
                "instructions, every mode:\n  %s\n",
                all.c_str());
    std::string againstBefore;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        for (const std::string client : {"client-fresh", "client-reused", "client-keepalive"}) {
            const std::string before = beforeOf(client);
            // The same pairing of client and twin as in the loop for the worst ratio; a change to
            // one belongs in the other.
            const std::string twin = client == "client-fresh"    ? "twin-fresh"
                                     : client == "client-reused" ? "twin-kept"
                                                                 : "twin-keepalive";
            if (!f.has("instr." + std::string(mode) + "." + before + ".later")) {
                continue;
            }
            // Client and twin are divided by the same count, so the two ratios on a line can be
            // compared with each other: 1.0500 and 1.0450 put the client about 0.5% above its
            // twin.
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
    // The workload letter picks the rate and the mode picks the instruction counts, for the same
    // kind of GET.
    for (const auto& [workload, mode, title] :
         {std::tuple{"a", "http", "HTTP"}, std::tuple{"d", "https-verify", "HTTPS, verifying"}}) {
        const std::string ratioKey = std::string("ratio.") + workload + ".twin-fresh-buffer/twin-fresh-16k";
        // A missing rate is printed as a dash, so both lines appear even when this comparison was
        // not run. Minimum and maximum get three decimals here, not the two of ratio(), as the
        // effect may be small.
        std::string line = std::string("  ") + title + ": rate " +
                           (f.has(ratioKey)
                                ? number(f.at(ratioKey), "%.3fx") + " [" + number(f.at(ratioKey, 1), "%.3f") + ", " +
                                      number(f.at(ratioKey, 2), "%.3f") + "]"
                                : std::string("-"));
        const std::string buffered = std::string("instr.") + mode + ".twin-fresh-buffer.later";
        // Instructions are added only if they were counted for the large buffer; the 16 KiB count
        // must then be there as well. A quotient above 1 means that the large buffer costs more.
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
