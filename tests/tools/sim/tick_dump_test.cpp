// TickDump: the rows of ticks.csv, its buffer and its size bound.
#include "norvik_sim/tick_dump.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/csv.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

using core::DateTime;

// Binary mode keeps the \r\n line ends as written, which the header check relies on. A file that
// can't be opened reads as empty text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses the text with the project's own CSV reader; the header comes back as record 0. The fields
// are views, so they are copied into strings before the next record is read.
std::vector<std::vector<std::string>> records(const std::string& text) {
    core::csv::Reader reader(text);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string_view> fields;
    while (reader.next(fields)) out.emplace_back(fields.begin(), fields.end());
    return out;
}

// Bid and ask are derived from the price: 231.45 gives 231.44 and 231.47. The final 10 and 20 have
// no column in the file.
Print print_at(const std::string& symbol, const DateTime& time, double price) {
    return Print{symbol, time, price, 150, price - 0.01, price + 0.02, 10, 20};
}

TEST(TickDump, WritesAHeaderAndOneRowPerPrintWhenItsBufferFillsAndAtFlush) {
    testing::TempDir dir;
    const auto path = dir.path() / "ticks.csv";
    // The header takes 34 bytes and the first row about 56, so some 90 bytes wait in the buffer;
    // the next row goes past 120.
    TickDump dump(path, 120);  // room for about two rows
    // The 45 ms part checks that milliseconds are padded to three digits, as .045.
    const DateTime t0 = DateTime::utc(2025, 10, 20, 5, 0, 3) + std::chrono::milliseconds(45);
    dump.add(print_at("OGDC", t0, 231.45));
    EXPECT_EQ(read_text(path), "") << "the first row waits in the buffer";
    dump.add(print_at("HBL", t0 + std::chrono::seconds(1), 101.0));
    dump.add(print_at("OGDC", DateTime::from_iso("2025-10-20T10:00:05.5+05:00"), 0.1 + 0.2));
    EXPECT_NE(read_text(path), "") << "a full buffer is written out";
    dump.flush();
    const std::string text = read_text(path);
    EXPECT_EQ(text.substr(0, 34), "symbol,time,price,volume,bid,ask\r\n");
    const auto rows = records(text);
    // Four records are the header and three prints, while rows() counts the prints alone.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"OGDC", "2025-10-20T05:00:03.045Z", "231.45", "150", "231.44", "231.47"}));
    EXPECT_EQ(rows[2][1], "2025-10-20T05:00:04.045Z");
    // UTC whatever the zone of the print; the shortest text that reads back.
    EXPECT_EQ(rows[3][1], "2025-10-20T05:00:05.500Z");
    EXPECT_EQ(rows[3][2], "0.30000000000000004");
    EXPECT_EQ(dump.rows(), 3);
    EXPECT_EQ(dump.dropped(), 0);
}

TEST(TickDump, StopsAtItsSizeBoundAndCountsTheRest) {
    testing::TempDir dir;
    const auto path = dir.path() / "ticks.csv";
    {
        // A buffer of 64 bytes and a bound of 200. With a 34-byte header and rows of about 52
        // bytes, only a few of the ten prints fit.
        TickDump dump(path, 64, 200);
        for (int i = 0; i < 10; ++i) dump.add(print_at("OGDC", DateTime::utc(2025, 10, 20, 5, 0, i), 100.0 + i));
        // Each print is counted either as written or as dropped, so none disappears unnoticed.
        EXPECT_EQ(dump.rows() + dump.dropped(), 10);
        EXPECT_GT(dump.dropped(), 0);
        // The size may pass the bound, but by less than one buffer.
        EXPECT_LT(read_text(path).size(), 200u + 64u);
    }  // the destructor flushes
    // Read after the scope closes, because rows still buffered reach the file only when dump is
    // destroyed.
    const auto rows = records(read_text(path));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back()[0], "OGDC");
    EXPECT_LE(read_text(path).size(), 200u + 64u);
    // The constructor itself fails when the directory doesn't exist; it doesn't create it or wait
    // for the first write.
    EXPECT_THROW(TickDump(dir.path() / "missing" / "ticks.csv"), OSError);
}

}  // namespace
}  // namespace norvik::sim
