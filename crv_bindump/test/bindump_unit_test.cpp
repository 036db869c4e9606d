// Codecs and arithmetic of the backup module that need no server: the
// command parser of the host, option values, packed framing, the path
// parser and the changed-block map's slots and scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dirtmap_core.hpp"
#include "file_path.hpp"
#include "host/bindump_command_parser.hpp"
#include "option_values.hpp"
#include "packed_frame.hpp"

using crv::host::parse_repl_command;
using crv::host::ReplCommand;
using crv::host::ReplOption;

TEST(BackupCommandParser, ParsesNamesAndEveryValueKind) {
    ReplCommand cmd;
    std::string error;
    // One command combines a doubled quote, leading blanks, a closing semicolon, an option without
    // a value, an unquoted word as value and a number beyond 32 bits.
    ASSERT_TRUE(parse_repl_command(
        "  start_backup (LABEL 'it''s', compress_lvl 5, perm-slot, start_lsn '0/16B3740', "
        "transfer_mode packed, big 99999999999, \"Mixed\" -3);",
        cmd, error))
        << error;
    EXPECT_EQ(cmd.name, "start_backup");
    struct Want {
        const char *name;
        ReplOption::Kind kind;
        const char *value;
    };
    // Unquoted names are folded to lower case while "Mixed" keeps its spelling. 99999999999 does
    // not fit a 32-bit integer, so it is expected as Number with its digits kept as text.
    const Want want[] = {
        {"label", ReplOption::Kind::String, "it's"},
        {"compress_lvl", ReplOption::Kind::Integer, "5"},
        {"perm-slot", ReplOption::Kind::None, ""},
        {"start_lsn", ReplOption::Kind::String, "0/16B3740"},
        {"transfer_mode", ReplOption::Kind::String, "packed"},
        {"big", ReplOption::Kind::Number, "99999999999"},
        {"Mixed", ReplOption::Kind::Integer, "-3"},
    };
    // An ASSERT, because the loop below indexes cmd.options by the size of want and would read
    // past its end if options were missing.
    ASSERT_EQ(cmd.options.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(cmd.options[i].name, want[i].name) << i;
        EXPECT_EQ(cmd.options[i].kind, want[i].kind) << i;
        EXPECT_EQ(cmd.options[i].value, want[i].value) << i;
    }
}

TEST(BackupCommandParser, AcceptsBareAndEmptyCommands) {
    // Empty text and a lone semicolon are successful parses with an empty name, so callers have to
    // tell "no command" from an error by the name.
    const std::map<std::string, std::string> cases = {
        {"stop_backup", "stop_backup"},
        {"just-noop ()", "just-noop"},
        {"", ""},
        {"  ;  ", ""},
    };
    for (const auto &[text, name] : cases) {
        // A fresh command for each case, so that nothing left by an earlier parse can satisfy the
        // checks.
        ReplCommand cmd;
        std::string error;
        ASSERT_TRUE(parse_repl_command(text, cmd, error)) << text << ": " << error;
        EXPECT_EQ(cmd.name, name);
        EXPECT_TRUE(cmd.options.empty());
    }
}

TEST(BackupCommandParser, RejectsMalformedText) {
    // In order: unclosed list, unclosed string, missing option, trailing word, name starting with
    // a digit, two values for one option, a second command after the semicolon, unclosed quoted
    // name.
    for (const char *text :
         {"start_backup (label 'x'", "start_backup (label 'x)", "start_backup (,)",
          "start_backup (label 'x') extra", "1start", "start_backup (label 'a' 'b')",
          "copy_files; stop_backup", "x (\"unterminated)"}) {
        ReplCommand cmd;
        std::string error;
        EXPECT_FALSE(parse_repl_command(text, cmd, error)) << text;
        // A refusal must also leave a message, not just return false.
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(BackupOptionValues, NamesAndWorkerInfo) {
    EXPECT_EQ(crvbk_compression_number("zstd"), 3);
    EXPECT_EQ(crvbk_compression_number("pglz"), 4);
    // Names are matched case-sensitively, so the upper-case spelling is unknown.
    EXPECT_EQ(crvbk_compression_number("ZSTD"), -1);
    EXPECT_EQ(crvbk_incr_mode_number("full"), 6);
    EXPECT_EQ(crvbk_incr_mode_number("dirtmap"), 3);
    EXPECT_EQ(crvbk_incr_mode_number("weekly"), -1);

    struct Case {
        const char *text;
        WorkerInfoResult result;
        int total, number;
    };
    // The total is judged before the number, so "0:0" and ":1" report BadTotal. 99999999999
    // exceeds INT_MAX and must be refused, not wrapped to a smaller value.
    const Case cases[] = {
        {"3:2", WorkerInfoResult::Ok, 3, 2},
        {"1:0", WorkerInfoResult::Ok, 1, 0},
        {"3", WorkerInfoResult::NoColon, 0, 0},
        {"x:1", WorkerInfoResult::BadTotal, 0, 0},
        {":1", WorkerInfoResult::BadTotal, 0, 0},
        {"0:0", WorkerInfoResult::BadTotal, 0, 0},
        {"3:y", WorkerInfoResult::BadNumber, 0, 0},
        {"3:3", WorkerInfoResult::BadNumber, 0, 0},
        {"3:", WorkerInfoResult::BadNumber, 0, 0},
        {"3:-1", WorkerInfoResult::BadNumber, 0, 0},
        {"99999999999:1", WorkerInfoResult::BadTotal, 0, 0},
    };
    for (const Case &c : cases) {
        int total = 0, number = 0;
        EXPECT_EQ(crvbk_parse_worker_info(c.text, &total, &number), c.result) << c.text;
        // The outputs are compared only on success, since the parser leaves them alone otherwise.
        if (c.result == WorkerInfoResult::Ok) {
            EXPECT_EQ(total, c.total) << c.text;
            EXPECT_EQ(number, c.number) << c.text;
        }
    }
    uint32_t oid = 0;
    // The largest 32-bit value is accepted; the first entry of the list below is one more than
    // that and must fail.
    EXPECT_TRUE(crvbk_parse_uint32("4294967295", &oid));
    EXPECT_EQ(oid, 4294967295u);
    for (const char *bad : {"4294967296", "", "-1", "12a"})
        EXPECT_FALSE(crvbk_parse_uint32(bad, &oid)) << bad;
}

namespace {
// PackedFlush is a plain function pointer and cannot carry state, so the recorded messages live
// here, and a test has to clear them before it starts.
std::vector<std::string> sent;
// Copies the bytes, because packed_append reuses the buffer once the flush returns.
void record_flush(const char *data, size_t n) { sent.emplace_back(data, n); }

// Splits one packed message into its frames.
std::vector<std::string> frames(const std::string &message) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 4 <= message.size()) {
        auto b = reinterpret_cast<const unsigned char *>(message.data() + pos);
        // Read as unsigned bytes, since a plain char above 127 could be sign-extended and spoil
        // the length.
        size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
        out.push_back(message.substr(pos + 4, n));
        pos += 4 + n;
    }
    // Catches a cut header, which leaves pos short of the end, and a length reaching beyond the
    // message, which carries pos past it.
    EXPECT_EQ(pos, message.size());
    return out;
}
}  // namespace

TEST(PackedFraming, FillsMessagesAndGrowsForAnOversizedChunk) {
    sent.clear();
    PackedBuffer buf;
    // Room for exactly two 10-byte frames (4 bytes of length and 6 of data), so the second append
    // fills the buffer to the brim without flushing.
    size_t capacity = 20;
    bool grew = false;
    ASSERT_TRUE(packed_append(buf, capacity, "aaaaaa", 6, record_flush, &grew));  // 10 used
    ASSERT_TRUE(packed_append(buf, capacity, "bbbbbb", 6, record_flush, &grew));  // 20 used
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(packed_append(buf, capacity, "c", 1, record_flush, &grew));  // flushes first
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(frames(sent[0]), (std::vector<std::string>{"aaaaaa", "bbbbbb"}));
    std::string big(100, 'x');
    // The frame needs 104 bytes against a capacity of 20: the waiting "c" goes out as the second
    // message, then buffer and capacity grow to 104.
    ASSERT_TRUE(packed_append(buf, capacity, big.data(), big.size(), record_flush, &grew));
    EXPECT_TRUE(grew);
    EXPECT_EQ(capacity, 104u);
    packed_flush(buf, record_flush);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(frames(sent[1]), (std::vector<std::string>{"c"}));
    EXPECT_EQ(frames(sent[2]), (std::vector<std::string>{big}));  // one frame, one message
    // Flushing an empty buffer must not send an empty message.
    packed_flush(buf, record_flush);
    EXPECT_EQ(sent.size(), 3u);  // nothing left to send
    packed_release(buf);
    EXPECT_EQ(buf.data, nullptr);
}

TEST(DataDirectoryPaths, DescribeRelationFiles) {
    // A fixed version directory, so the expected results do not depend on any server's headers.
    static const char kVersionDir[] = "PG_17_202407071";
    struct Case {
        const char *path;
        bool data_file;
        const char *fork;
        uint32_t spc, db, rel;
        int segment;
    };
    // Refused paths still show what was read before the refusal: the PG_16 path keeps tablespace
    // 16400 but no database, and 16385.x keeps its relation while the segment stays 0.
    const Case cases[] = {
        {"./base/16384/16385.2", true, "main", 1663, 16384, 16385, 2},
        {"base/16384/16385", true, "main", 1663, 16384, 16385, 0},
        {"./base/16384/16385_vm", true, "vm", 1663, 16384, 16385, 0},
        {"./base/16384/16385_fsm.1", true, "fsm", 1663, 16384, 16385, 1},
        {"./base/16384/16385_init", false, "init", 1663, 16384, 16385, 0},
        {"./global/1262", true, "main", 1664, 0, 1262, 0},
        {"./global/pg_filenode.map", false, "main", 1664, 0, 0, 0},
        {"./pg_tblspc/16400/PG_17_202407071/5/16401.1", true, "main", 16400, 5, 16401, 1},
        {"./pg_tblspc/16400/PG_16_202307071/5/16401", false, "main", 16400, 0, 0, 0},
        {"./base/16384/t3_16390", false, "main", 1663, 16384, 0, 0},
        {"./base/16384/16385.x", false, "main", 1663, 16384, 16385, 0},
        {"./base/0/16385", false, "main", 1663, 0, 16385, 0},
        {"./pg_xact/0000", false, "", 0, 0, 0, 0},
        {"./base/16384/16385.cfm", false, "", 0, 0, 0, 0},
        {"16385", false, "", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        crvbk_file_desc d;
        crvbk_parse_file_path_into(c.path, false, kVersionDir, &d);
        EXPECT_EQ(d.data_file, c.data_file) << c.path;
        EXPECT_STREQ(d.fork, c.fork) << c.path;
        EXPECT_EQ(d.tablespace, c.spc) << c.path;
        EXPECT_EQ(d.database, c.db) << c.path;
        EXPECT_EQ(d.relation, c.rel) << c.path;
        EXPECT_EQ(d.segment, c.segment) << c.path;
        crvbk_file_desc ext;
        // The same path marked external must never be a data file, however well it parses.
        crvbk_parse_file_path_into(c.path, true, kVersionDir, &ext);
        EXPECT_FALSE(ext.data_file) << c.path << " under an external directory";
    }
    crvbk_file_desc d;
    crvbk_parse_file_path_into("./base/1/16385.2", false, kVersionDir, &d);
    EXPECT_STREQ(d.name, "16385.2");
}

TEST(ChangedBlockMap, SlotCountOfOneMegabyte) {
    EXPECT_EQ(dirtmap_slot_count(1), 131069u);
    // 131069 slots of 8 bytes plus 20 more bytes make 1048572, 4 short of a megabyte (1048576);
    // one more slot would come to 1048580 and not fit.
    EXPECT_EQ(dirtmap_slot_count(1) * 8 + 20, 1048572u);
}

namespace {
// An in-memory map that uses the real slot and scan functions, so marking and scanning are tested
// together without a map file.
struct FakeMap {
    std::vector<uint64_t> slots;
    explicit FakeMap(size_t n) : slots(n, 0) {}
    void mark(uint64_t h, uint32_t block, uint64_t lsn) {
        DirtmapSlots s = dirtmap_block_slots(h, block, slots.size());
        // Each of the block's three slots keeps the highest LSN seen, so a later mark with an
        // older LSN cannot hide a newer change.
        for (uint64_t i : {s.s1, s.s2, s.s3})
            slots[i] = std::max(slots[i], lsn);
    }
    std::set<uint32_t> scan(uint64_t h, uint32_t first, uint64_t nblocks, uint64_t since) {
        std::set<uint32_t> out;
        // The scan sees the map only through the first callback and reports blocks through the
        // second; collecting them in a set makes the comparison independent of report order.
        dirtmap_scan(
            h, slots.size(), first, nblocks, since, [this](uint64_t i) { return slots[i]; },
            [&out](uint32_t b) { out.insert(b); });
        return out;
    }
};
}  // namespace

TEST(ChangedBlockMap, ScanFindsExactlyTheBlocksChangedSinceAnLsn) {
    FakeMap m(1 << 22);  // large enough that the few marks below never share a slot
    const uint64_t h0 = 0x1234567890abcdefull;  // identity hash of segment 0
    for (uint32_t b : {0u, 3u, 7u, 8u, 40u, 41u, 1000u})
        m.mark(h0, b, 100);
    // Blocks 3 and 41 are raised from 100 to 200, while 999 is marked only now, so its first LSN
    // is 200.
    for (uint32_t b : {3u, 41u, 999u})
        m.mark(h0, b, 200);
    EXPECT_EQ(m.scan(h0, 0, 1200, 150), (std::set<uint32_t>{3, 41, 999}));
    // The bound is inclusive: blocks marked at exactly 100 are found when scanning since 100,
    // whereas 201 lies above every mark and finds none.
    EXPECT_EQ(m.scan(h0, 0, 1200, 100), (std::set<uint32_t>{0, 3, 7, 8, 40, 41, 999, 1000}));
    EXPECT_TRUE(m.scan(h0, 0, 1200, 201).empty());
    // Blocks past the file's end are not reported.
    EXPECT_EQ(m.scan(h0, 0, 41, 150), (std::set<uint32_t>{3}));

    // A second segment: blocks are numbered within it.
    const uint64_t h1 = 0x0fedcba987654321ull;
    const uint32_t first = kDirtmapBlocksPerSegment;
    // Marks take the block number within the whole relation, while the scan reports numbers
    // relative to its first block: first + 5 comes back as 5.
    m.mark(h1, first + 5, 300);
    m.mark(h1, first + 16, 300);
    EXPECT_EQ(m.scan(h1, first, 64, 250), (std::set<uint32_t>{5, 16}));
}
