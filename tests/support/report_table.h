// SPDX-License-Identifier: MIT
// A table of what a parameterised test measured, one row per case: each case prints its row as it ends, and a run
// of several cases prints the whole table (Markdown) once they are all done.
#pragma once

#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel_test {

class ReportTable : public ::testing::Environment {
public:
    // Made once per table, before main() runs the tests (GoogleTest owns it from then on):
    //   ReportTable& table = ReportTable::make("resend", {"request", "copies"});
    static ReportTable& make(std::string title, std::vector<std::string> columns) {
        auto* table = new ReportTable(std::move(title), std::move(columns));
        ::testing::AddGlobalTestEnvironment(table);
        return *table;
    }

    void add(const std::vector<std::string>& cells) {
        const std::string row = line(cells);
        std::cout << title_ << ": " << row << std::endl;
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(row);
    }

    void TearDown() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rows_.empty()) {
            return;
        }
        std::cout << "\n" << title_ << "\n\n" << line(columns_) << "\n|";
        for (std::size_t column = 0; column < columns_.size(); ++column) {
            std::cout << "---|";
        }
        std::cout << "\n";
        for (const std::string& row : rows_) {
            std::cout << row << "\n";
        }
        std::cout << std::flush;
    }

private:
    ReportTable(std::string title, std::vector<std::string> columns)
        : title_(std::move(title)), columns_(std::move(columns)) {}

    // Cells may hold any byte a test saw: the control bytes show as \xHH, and a "|" would split the cell.
    static std::string line(const std::vector<std::string>& cells) {
        std::string text = "|";
        for (const std::string& cell : cells) {
            text += " ";
            for (const char c : cell) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f || c == '|') {
                    static const char digits[] = "0123456789abcdef";
                    text += "\\x";
                    text += digits[byte >> 4];
                    text += digits[byte & 0xf];
                } else {
                    text += c;
                }
            }
            text += " |";
        }
        return text;
    }

    std::string title_;
    std::vector<std::string> columns_;
    std::mutex mutex_;
    std::vector<std::string> rows_;
};

}  // namespace ostrel_test
