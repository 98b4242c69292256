#include "wordtable/partial_table.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "wordlist/ranking.h"
#include "wordlist/word_list.h"
#include "wordtable/table_merge.h"

namespace lumeth {
namespace {

using lumeth::testing::TempDir;

class StringOutput : public ByteOutput {
 public:
  bool write(std::string_view bytes) override {
    bytes_.append(bytes);
    return true;
  }
  std::string bytes_;
};

TableOrigin test_origin() {
  TableOrigin origin;
  origin.encoding = "sjis";
  origin.max_length = 5;
  origin.model_size = 1234;
  origin.model_hash[0] = 0x0123456789abcdefULL;
  origin.model_hash[1] = 0xfedcba9876543210ULL;
  return origin;
}

std::string table_bytes(const std::vector<TableRecord>& records, uint64_t lines,
                        const TableOrigin& origin = test_origin()) {
  StringOutput out;
  PartialTableWriter writer(origin, &out);
  for (const TableRecord& r : records) {
    EXPECT_TRUE(writer.add(r.word, r.freq, r.likelihood)) << writer.error();
  }
  EXPECT_TRUE(writer.finish(lines));
  return out.bytes_;
}

// Reads a table from bytes: its records, or the reader's error.
struct ReadResult {
  std::vector<TableRecord> records;
  TableOrigin origin;
  uint64_t lines = 0;
  std::string error;
};

ReadResult read_bytes(const std::string& bytes) {
  ReadResult result;
  std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (bytes.empty()) file = std::tmpfile();
  PartialTableReader reader;
  if (!reader.open_stream(file, "t.tab", &result.error)) {
    std::fclose(file);
    return result;
  }
  result.origin = reader.origin();
  TableRecord record;
  while (reader.next(&record)) result.records.push_back(record);
  result.error = reader.error();
  result.lines = reader.lines();
  std::fclose(file);
  return result;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Words with long shared prefixes, enough of them for several blocks, a
// word longer than a block's target, long words nearly all shared, and
// likelihoods of every kind.
std::vector<TableRecord> sample_records() {
  std::vector<TableRecord> records;
  records.push_back({"", 1, 0.25});
  records.push_back({std::string("\x00", 1), 2, -0.0});
  records.push_back({"a", 9007199254740992.0, std::numeric_limits<double>::quiet_NaN()});
  records.push_back({"ab", 3, std::numeric_limits<double>::infinity()});
  // Short words, then longer ones that share them whole.
  records.push_back({"abc", 1, 2});
  records.push_back({"abc" + std::string(40, 'd'), 1, 2});
  records.push_back({"abc" + std::string(40, 'd') + "e", 1, 2});
  records.push_back({std::string(100000, 'b'), 1, 1e-300});
  // Long words that share all but two bytes fill one block with far more
  // word bytes than the block holds.
  for (int i = 0; i < 8; ++i) {
    records.push_back({std::string(50000, 'c') + std::to_string(10 + i), 2, 0.5});
  }
  for (int i = 0; i < 20000; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "\x82\xa0word%06d", i);
    records.push_back({word, static_cast<double>(i % 300 + 1), i / 7.0});
  }
  records.push_back({"\xff\xff", 7, 1.0 / 3.0});
  return records;
}

TEST(PartialTable, Crc32IsZlibsAtEveryLengthAndSplit) {
  EXPECT_EQ(crc32_update(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, ""), 0u);
  std::string bytes;
  uint32_t state = 1;
  for (int i = 0; i < 100; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  // Against the plain bit-by-bit definition, whole and cut in two anywhere.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    uint32_t want = ~0u;
    for (size_t i = 0; i < length; ++i) {
      want ^= static_cast<unsigned char>(bytes[i]);
      for (int k = 0; k < 8; ++k) want = want & 1 ? 0xEDB88320u ^ (want >> 1) : want >> 1;
    }
    want = ~want;
    const std::string_view whole = std::string_view(bytes).substr(0, length);
    EXPECT_EQ(crc32_update(0, whole), want) << length;
    const size_t cut = length * 5 / 7;
    EXPECT_EQ(crc32_update(crc32_update(0, whole.substr(0, cut)), whole.substr(cut)), want)
        << length;
  }
}

TEST(PartialTable, RoundTripKeepsEveryRecordToTheBit) {
  const std::vector<TableRecord> records = sample_records();
  const ReadResult got = read_bytes(table_bytes(records, 42));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.lines, 42u);
  EXPECT_EQ(got.origin.encoding, "sjis");
  EXPECT_EQ(got.origin.max_length, 5);
  EXPECT_TRUE(got.origin.same_model(test_origin()));
  ASSERT_EQ(got.records.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(got.records[i].word, records[i].word) << i;
    EXPECT_EQ(got.records[i].freq, records[i].freq) << i;
    EXPECT_TRUE(same_bits(got.records[i].likelihood, records[i].likelihood)) << i;
  }
  // Shared prefixes keep it compact: the likelihood's 8 bytes and about 5
  // more per record here.
  EXPECT_LT(table_bytes(records, 0).size(), 150000 + 20000 * 14u);

  // A block at a time, the same records.
  const std::string bytes = table_bytes(records, 42);
  std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  PartialTableReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_stream(file, "t.tab", &error)) << error;
  RecordBlock block;
  size_t i = 0;
  while (reader.next_block(&block)) {
    for (size_t j = 0; j < block.size(); ++j, ++i) {
      ASSERT_LT(i, records.size());
      ASSERT_EQ(block.word(j), records[i].word) << i;
      EXPECT_EQ(block.figures(j).freq, records[i].freq) << i;
      EXPECT_TRUE(same_bits(block.figures(j).likelihood, records[i].likelihood)) << i;
    }
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(i, records.size());
  std::fclose(file);
}

TEST(PartialTable, WordsCompareAsUnsignedBytes) {
  const std::string words[] = {"",
                               std::string("\0", 1),
                               "a",
                               "abcdefg",
                               "abcdefgh",
                               "abcdefgh\x01",
                               "abcdefgha",
                               "abcdefgi",
                               "abcdefghijklmnop",
                               "abcdefghijklmnoq",
                               "abcdefghijklmnop\x80",
                               "\x7f",
                               "\x80",
                               "\x82\xa0\x82\xa0\x82\xa0\x82\xa0\x82",
                               "\x82\xa0\x82\xa0\x82\xa0\x82\xa0\xff",
                               "\xff\xff"};
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      const int want = a.compare(b);
      EXPECT_EQ(compare_words(a, b), (want > 0) - (want < 0)) << a << " | " << b;
    }
  }
}

TEST(PartialTable, EmptyTableIsATable) {
  const ReadResult got = read_bytes(table_bytes({}, 3));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(got.lines, 3u);
}

TEST(PartialTable, WriterRefusesWhatItCannotStore) {
  struct Case {
    const char* name;
    std::vector<TableRecord> records;
  };
  const Case kCases[] = {
      {"words out of order", {{"b", 1, 0}, {"a", 1, 0}}},
      {"a word twice", {{"a", 1, 0}, {"a", 1, 0}}},
      {"freq 0", {{"a", 0, 0}}},
      {"a fraction of a freq", {{"a", 1.5, 0}}},
      {"freq beyond 2^53", {{"a", 18014398509481984.0, 0}}},
      {"NaN freq", {{"a", std::nan(""), 0}}},
      {"a word of more than a megabyte", {{std::string((1 << 20) + 1, 'a'), 1, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StringOutput out;
    PartialTableWriter writer(test_origin(), &out);
    bool ok = true;
    for (const TableRecord& r : c.records) ok = writer.add(r.word, r.freq, r.likelihood) && ok;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(writer.finish(0));
    EXPECT_NE(writer.error(), "");
  }
}

// Little-endian helpers for hand-made tables.
void put32(uint32_t v, std::string* out) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put64(uint64_t v, std::string* out) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A block framed with a correct checksum, so that only its contents are wrong.
std::string framed(uint32_t count, const std::string& payload) {
  std::string block;
  put32(count, &block);
  put32(static_cast<uint32_t>(payload.size()), &block);
  block += payload;
  put32(crc32_update(0, block), &block);
  return block;
}

std::string record(uint8_t shared, const std::string& rest, uint8_t freq) {
  std::string r;
  r.push_back(static_cast<char>(shared));
  r.push_back(static_cast<char>(rest.size()));
  r += rest;
  r.push_back(static_cast<char>(freq));
  put64(0x3ff0000000000000ULL, &r);  // 1.0
  return r;
}

// A whole table around hand-made blocks, with a correct end.
std::string hand_table(const std::vector<std::pair<uint32_t, std::string>>& blocks,
                       uint64_t records) {
  std::string bytes = table_bytes({}, 0);
  const size_t header_bytes = get32(bytes, 12);
  bytes.resize(header_bytes);
  uint32_t crcs = 0;
  std::string crc;
  put32(get32(bytes, header_bytes - 4), &crc);
  crcs = crc32_update(crcs, crc);
  for (const auto& block : blocks) {
    const std::string b = framed(block.first, block.second);
    crc.clear();
    put32(get32(b, b.size() - 4), &crc);
    crcs = crc32_update(crcs, crc);
    bytes += b;
  }
  std::string end;
  put64(records, &end);
  put64(0, &end);
  put32(crcs, &end);
  return bytes + framed(0, end);
}

TEST(PartialTable, ReaderRefusesBadTables) {
  const std::string good = table_bytes({{"a", 1, 0.5}, {"ab", 2, 1.5}, {"b", 3, 2.5}}, 1);
  const std::string header = good.substr(0, get32(good, 12));
  std::string newer = good;
  newer[8] = 2;
  std::string after = good + "x";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case kCases[] = {
      {"empty file", "", "not a partial word table"},
      {"other file", "hello, world\n", "not a partial word table"},
      {"newer format", newer, "newer than this program reads"},
      {"header only", header, "truncated"},
      {"bytes after the end", after, "bytes after the end"},
      {"hand-made table is read",
       hand_table({{2, record(0, "a", 1) + record(1, "b", 2)}}, 2), ""},
      {"words out of order",
       hand_table({{2, record(0, "b", 1) + record(0, "a", 1)}}, 2), "out of order"},
      {"a word twice", hand_table({{1, record(0, "a", 1)}, {1, record(0, "a", 1)}}, 2),
       "out of order"},
      {"shared prefix longer than the word before",
       hand_table({{2, record(0, "a", 1) + record(2, "b", 1)}}, 2), "runs past"},
      {"shared prefix in a block's first record",
       hand_table({{1, record(0, "a", 1)}, {1, record(1, "b", 1)}}, 2), "runs past"},
      {"freq 0", hand_table({{1, record(0, "a", 0)}}, 1), "freq"},
      {"fewer records than the block counts", hand_table({{2, record(0, "a", 1) + "xxxxxxxxxxxxxxxxxxxxxxxx"}}, 2),
       "corrupt"},
      {"bytes after a block's records",
       hand_table({{1, record(0, "a", 1) + "z"}}, 1), "bytes after its records"},
      {"end counts other records", hand_table({{1, record(0, "a", 1)}}, 2),
       "counts 2 records"},
      {"block larger than allowed",
       header + framed(1, std::string()).replace(4, 4, std::string("\xff\xff\xff\x7f", 4)),
       "corrupt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadResult got = read_bytes(c.bytes);
    if (*c.error == '\0') {
      EXPECT_EQ(got.error, "");
      continue;
    }
    EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    EXPECT_EQ(got.error.rfind("t.tab: ", 0), 0u) << got.error;
  }
}

// Every cut and every flipped bit of a table is found: the reader reports an
// error before the end and never hands out a record it did not check.
TEST(PartialTable, EveryTruncationAndBitFlipIsAnError) {
  const std::vector<TableRecord> records = {
      {"\x82\xa0", 2, 0.75}, {"\x82\xa0\x82\xa2", 3, 1.25}, {"\x82\xa2", 5, 4.5}};
  const std::string good = table_bytes(records, 7);
  ASSERT_EQ(read_bytes(good).error, "");
  for (size_t size = 0; size < good.size(); ++size) {
    const ReadResult got = read_bytes(good.substr(0, size));
    EXPECT_NE(got.error, "") << "cut at " << size;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      const ReadResult got = read_bytes(bad);
      EXPECT_NE(got.error, "") << "byte " << at << " bit " << bit;
    }
  }
}

TEST(PartialTable, OriginsMustMatchToMerge) {
  const TableOrigin base = test_origin();
  TableOrigin euc = base;
  euc.encoding = "euc";
  TableOrigin longer = base;
  longer.max_length = 6;
  TableOrigin model = base;
  model.model_hash[1] ^= 1;
  EXPECT_EQ(origin_mismatch(base, "a", base, "b"), "");
  EXPECT_EQ(origin_mismatch(base, "a", euc, "b"),
            "b was collected from euc text, a from sjis text");
  EXPECT_EQ(origin_mismatch(base, "a", longer, "b"),
            "b was collected with -M 6, a with -M 5");
  EXPECT_NE(origin_mismatch(base, "a", model, "b").find("another model than a"),
            std::string::npos);
}

TEST(PartialTable, ModelFingerprintFollowsEveryByte) {
  TempDir dir;
  TableOrigin a, b, c;
  std::string error;
  ASSERT_TRUE(fingerprint_model(dir.write("a", "model bytes 123"), &a, &error));
  ASSERT_TRUE(fingerprint_model(dir.write("b", "model bytes 124"), &b, &error));
  ASSERT_TRUE(fingerprint_model(dir.write("c", "model bytes 123"), &c, &error));
  EXPECT_FALSE(a.same_model(b));
  EXPECT_TRUE(a.same_model(c));
  EXPECT_EQ(a.model_size, 15u);
  EXPECT_FALSE(fingerprint_model(dir.path() + "/none", &a, &error));
  EXPECT_NE(error.find("none"), std::string::npos);
}

// Merges tables given as bytes; the records, or the error.
ReadResult merge_bytes(const std::vector<std::string>& tables) {
  std::vector<std::FILE*> files;
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> pointers;
  ReadResult result;
  for (const std::string& bytes : tables) {
    files.push_back(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
    readers.push_back(std::make_unique<PartialTableReader>());
    EXPECT_TRUE(readers.back()->open_stream(files.back(), "t", &result.error));
    pointers.push_back(readers.back().get());
  }
  TableMerger merger(pointers);
  StringOutput out;
  uint64_t records = 0;
  if (write_merged(&merger, test_origin(), &out, &records, &result.error)) {
    result = read_bytes(out.bytes_);
    EXPECT_EQ(records, result.records.size());
  }
  for (std::FILE* f : files) std::fclose(f);
  return result;
}

TEST(TableMerge, SumsEachWordInTheOrderOfTheTables) {
  // 1 + 1e16 rounds to 1e16, so the order first + second + third gives 0
  // for "b", and the reverse order 1.
  const std::string first = table_bytes({{"a", 1, 0.5}, {"b", 2, 1.0}}, 10);
  const std::string second = table_bytes({{"b", 3, 1e16}, {"c", 1, 0.25}}, 20);
  const std::string third = table_bytes({{"a", 4, 0.125}, {"b", 1, -1e16}, {"d", 2, 2}}, 30);
  const ReadResult got = merge_bytes({first, second, third});
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.lines, 60u);
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[0].word, "a");
  EXPECT_EQ(got.records[0].freq, 5);
  EXPECT_EQ(got.records[0].likelihood, 0.625);
  EXPECT_EQ(got.records[1].word, "b");
  EXPECT_EQ(got.records[1].freq, 6);
  EXPECT_EQ(got.records[1].likelihood, 0.0);
  EXPECT_EQ(got.records[2].word, "c");
  EXPECT_EQ(got.records[3].word, "d");
  // The other order gives the other sum.
  EXPECT_EQ(merge_bytes({third, second, first}).records[1].likelihood, 1.0);
}

TEST(TableMerge, AFaultInAnyTableStopsTheMerge) {
  const std::string good = table_bytes({{"a", 1, 0.5}, {"b", 2, 1}}, 1);
  std::string bad = table_bytes({{"a", 1, 0.5}, {"c", 2, 1}}, 1);
  bad[bad.size() - 30] ^= 1;
  const ReadResult got = merge_bytes({good, bad});
  EXPECT_NE(got.error.find("corrupt"), std::string::npos) << got.error;
}

// Tables in memory, open for a merger, named t1, t2, ...; through pipes,
// which cannot seek, they are written by threads of their own.
struct OpenTables {
  explicit OpenTables(const std::vector<std::string>& tables, bool through_pipes = false)
      : bytes(tables) {
    for (std::string& b : bytes) {
      if (through_pipes) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        files.push_back(fdopen(ends[0], "rb"));
        writers.emplace_back([fd = ends[1], &b] {
          for (size_t at = 0; at < b.size();) {
            const ssize_t wrote = write(fd, b.data() + at, b.size() - at);
            if (wrote <= 0) break;  // the reader closed its end
            at += static_cast<size_t>(wrote);
          }
          close(fd);
        });
      } else {
        files.push_back(fmemopen(const_cast<char*>(b.data()), b.size(), "rb"));
      }
      readers.push_back(std::make_unique<PartialTableReader>());
      std::string error;
      EXPECT_TRUE(readers.back()->open_stream(
          files.back(), "t" + std::to_string(files.size()), &error))
          << error;
      pointers.push_back(readers.back().get());
    }
  }
  ~OpenTables() {
    for (std::FILE* f : files) std::fclose(f);
    for (std::thread& writer : writers) writer.join();
  }
  std::vector<std::string> bytes;
  std::vector<std::FILE*> files;
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> pointers;
};

// Every merged record of `merger` as text, or its error.
std::string merged_text(TableMerger* merger) {
  std::string text;
  MergedRecord record;
  while (merger->next(&record)) {
    text.append(record.word);
    text += " " + std::to_string(record.freq) + " " + std::to_string(record.likelihood) + "\n";
  }
  return merger->error().empty() ? text : "error " + merger->error();
}

// Tables of several blocks each whose words overlap, one to three of them:
// read ahead on a thread or not, or started again midway, the same records.
TEST(TableMerge, ReadAheadAndRestartGiveTheSameRecords) {
  std::vector<std::string> tables;
  for (int t = 0; t < 3; ++t) {
    std::vector<TableRecord> records;
    for (int i = 0; i < 15000; ++i) {
      if ((i + t) % (t + 2) == 0) continue;
      char word[16];
      std::snprintf(word, sizeof word, "w%06d", i);
      records.push_back({word, static_cast<double>(1 + t), i * 0.5 + t});
    }
    tables.push_back(table_bytes(records, 1));
  }
  for (size_t count = 1; count <= 3; ++count) {
    SCOPED_TRACE(count);
    const std::vector<std::string> some(tables.begin(), tables.begin() + count);
    OpenTables plain_input(some);
    TableMerger plain(plain_input.pointers);
    const std::string want = merged_text(&plain);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;
    OpenTables input(some);
    TableMerger merger(input.pointers);
    merger.read_ahead();
    EXPECT_EQ(merged_text(&merger), want);
    ASSERT_TRUE(merger.can_restart());
    ASSERT_TRUE(merger.restart()) << merger.error();
    MergedRecord record;
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(merger.next(&record));
    ASSERT_TRUE(merger.restart()) << merger.error();
    EXPECT_EQ(merged_text(&merger), want);
    EXPECT_EQ(merger.lines(), count);
  }
  // Through a pipe the records are the same, but there is no going back.
  OpenTables piped({tables[0], tables[1]}, true);
  TableMerger merger(piped.pointers);
  merger.read_ahead();
  OpenTables input({tables[0], tables[1]});
  TableMerger plain(input.pointers);
  EXPECT_EQ(merged_text(&merger), merged_text(&plain));
  EXPECT_FALSE(merger.can_restart());
  EXPECT_FALSE(merger.restart());
  EXPECT_NE(merger.error().find("cannot be read again"), std::string::npos) << merger.error();
}

// Tables read ahead fail where the merge reaches their fault, not where
// the thread does: the first fault in word order is the one named.
TEST(TableMerge, TheFirstFaultInWordOrderIsNamed) {
  std::vector<TableRecord> early, late;
  for (int i = 0; i < 12000; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "w%06d", i);
    (i % 2 ? early : late).push_back({word, 1, 1});
  }
  std::string early_bad = table_bytes(early, 1);
  std::string late_bad = table_bytes(late, 1);
  // A flipped byte in the early table's last block and in the late table's
  // end, which a thread reading ahead finds long before the merge is there.
  early_bad[early_bad.size() - 3000] ^= 1;
  late_bad[late_bad.size() - 30] ^= 1;
  for (bool ahead : {false, true}) {
    for (bool swapped : {false, true}) {
      OpenTables input(swapped ? std::vector<std::string>{late_bad, early_bad}
                               : std::vector<std::string>{early_bad, late_bad});
      TableMerger merger(input.pointers);
      if (ahead) merger.read_ahead();
      const std::string got = merged_text(&merger);
      EXPECT_EQ(got.rfind(swapped ? "error t2: corrupt" : "error t1: corrupt", 0), 0u)
          << got.substr(0, 80);
    }
  }
}

std::string row_text(const ReportRow& row) {
  std::string line;
  format_report_line(row, &line);
  return line;
}

TEST(TableReport, RanksAsTheWordListOfTheSameWords) {
  // Three overlapping tables with many equal scores, some below every
  // bound: the order of ties depends on all of them.
  std::vector<std::vector<TableRecord>> parts(3);
  uint32_t state = 7;
  for (int i = 0; i < 6000; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "w%05d", i);
    for (auto& part : parts) {
      state = state * 1664525u + 1013904223u;
      if (state >> 30 == 0) continue;
      const double freq = 1 + (state >> 8) % 4;
      part.push_back({word, freq, freq * ((state >> 12) % 5) / 4.0});
    }
  }
  parts[1][10].likelihood = std::numeric_limits<double>::quiet_NaN();
  parts[2][20].likelihood = std::numeric_limits<double>::infinity();
  std::vector<std::string> tables;
  for (const auto& part : parts) tables.push_back(table_bytes(part, 1));
  for (bool with_nan : {false, true}) {
    if (!with_nan) {
      // Without the NaN word the ranking may stop at the bound.
      parts[1].erase(parts[1].begin() + 10);
      tables[1] = table_bytes(parts[1], 1);
    }
    WordList words("likelihood", 1, 0.5, 1, 5, false);
    OpenTables merged_input(tables);
    TableMerger merger(merged_input.pointers);
    TableRecord record;
    while (merger.next(&record)) words.add_counts(record.word, record.freq, record.likelihood);
    ASSERT_EQ(merger.error(), "");
    struct Case {
      const char* sort_key;
      double min_freq, min_prob, min_likelihood;
    };
    for (const Case& c : {Case{"likelihood", 1, 0.5, 1}, Case{"prob", 1, 0.5, 1},
                          Case{"freq", 1, 0.5, 1}, Case{"freq", 0, -1, -1},
                          Case{"prob", 2, 0.6, 0}, Case{"likelihood", 0, 0, 2},
                          Case{"none", 0, -1, -1}}) {
      ReportOptions options;
      options.sort_key = c.sort_key;
      options.min_freq = c.min_freq;
      options.min_prob = c.min_prob;
      options.min_likelihood = c.min_likelihood;
      std::string want;
      EXPECT_TRUE(words.report_rows(options, nullptr, [&](const ReportRow& row) {
        want += row_text(row);
        return true;
      }));
      // Tables that can seek are read again after a NaN; through pipes the
      // ranking holds every word from the start.
      for (bool through_pipes : {false, true}) {
        OpenTables input(tables, through_pipes);
        TableMerger table_merger(input.pointers);
        std::string got;
        EXPECT_TRUE(report_merged(&table_merger, options, nullptr, [&](const ReportRow& row) {
          got += row_text(row);
          return true;
        }));
        EXPECT_EQ(got, want) << c.sort_key << " " << c.min_freq << " " << c.min_prob << " "
                             << c.min_likelihood << (with_nan ? " with NaN" : "")
                             << (through_pipes ? " through pipes" : "");
      }
      EXPECT_EQ(std::string(c.sort_key) == "none", want.empty());
    }
  }
}

TEST(TableReport, FaultsAndAFailingSink) {
  const std::string good = table_bytes({{"a", 2, 1.5}, {"b", 3, 3}}, 1);
  std::string bad = table_bytes({{"a", 2, 1.5}, {"c", 2, 2}}, 1);
  bad[bad.size() - 30] ^= 1;
  ReportOptions options;
  {
    // A corrupt table is found before any line is handed over.
    OpenTables input({good, bad});
    TableMerger merger(input.pointers);
    size_t rows = 0;
    EXPECT_FALSE(report_merged(&merger, options, nullptr, [&](const ReportRow&) {
      ++rows;
      return true;
    }));
    EXPECT_NE(merger.error().find("corrupt"), std::string::npos) << merger.error();
    EXPECT_EQ(rows, 0u);
  }
  {
    OpenTables input({good, good});
    TableMerger merger(input.pointers);
    size_t rows = 0;
    EXPECT_FALSE(report_merged(&merger, options, nullptr, [&](const ReportRow& row) {
      EXPECT_EQ(row.word, "b");
      EXPECT_EQ(row.freq, 6);
      return ++rows < 1;
    }));
    EXPECT_EQ(merger.error(), "");
    EXPECT_EQ(rows, 1u);
  }
  {
    // -u without a dictionary prints nothing, the tables still read through.
    options.unknown_only = true;
    OpenTables input({good, bad});
    TableMerger merger(input.pointers);
    EXPECT_FALSE(report_merged(&merger, options, nullptr,
                               [&](const ReportRow&) { return false; }));
    EXPECT_NE(merger.error(), "");
  }
}

// The tagged rows of one line, as WordList::add_rows takes them.
std::vector<std::string> tagged_line(int seed) {
  std::vector<std::string> rows = {"# 0.5"};
  const char* chars[] = {"\x82\xa0", "\x82\xa2", "\x82\xa4", "a", "b", "\x88\x9f",
                         "\x82\xa6", "c", "\x83\x41", "\x83\x43"};
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (int i = 0; i < 12; ++i) {
    state = state * 1664525u + 1013904223u;
    const double p = 0.5 + (state >> 20) % 500 / 1001.0;
    rows.push_back(std::string(chars[(state >> 28) % 10]) + "\tC\tx-B\tP-B\t" +
                   ((state >> 8) % 3 ? "I/" : "B/") + std::to_string(p) + "\tB/0\tI/0");
  }
  rows.push_back("");
  return rows;
}

std::vector<TableRecord> collect(size_t memory_bound, size_t* runs,
                                 const std::string& temp_dir) {
  CandidateCollector collector(test_origin(), memory_bound, temp_dir);
  for (int line = 0; line < 300; ++line) {
    const std::vector<std::string> rows = tagged_line(line);
    EXPECT_TRUE(collector.add_rows(std::vector<std::string_view>(rows.begin(), rows.end())));
  }
  *runs = collector.runs();
  StringOutput out;
  std::string error;
  EXPECT_TRUE(collector.write(300, &out, &error)) << error;
  const ReadResult got = read_bytes(out.bytes_);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.lines, 300u);
  return got.records;
}

size_t entries_in(const std::string& dir) {
  size_t count = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  return count;
}

TEST(CandidateCollector, SpilledRunsGiveTheTableOfOneRun) {
  TempDir temp;
  size_t runs = 0;
  const std::vector<TableRecord> whole = collect(0, &runs, temp.path());
  EXPECT_EQ(runs, 0u);
  ASSERT_GT(whole.size(), 100u);
  // A bound of one byte spills after every line: 300 runs, merged in passes.
  for (size_t bound : {size_t{1}, size_t{64} << 10}) {
    SCOPED_TRACE(bound);
    const std::vector<TableRecord> spilled = collect(bound, &runs, temp.path());
    EXPECT_GT(runs, bound == 1 ? CandidateCollector::kMergeFanIn : 1);
    ASSERT_EQ(spilled.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(spilled[i].word, whole[i].word);
      EXPECT_EQ(spilled[i].freq, whole[i].freq);
      EXPECT_NEAR(spilled[i].likelihood, whole[i].likelihood,
                  1e-12 * std::fabs(whole[i].likelihood));
    }
    EXPECT_EQ(entries_in(temp.path()), 0u) << "the runs are removed";
  }
}

// Lines of two-byte characters drawn from a wide set, so that the table
// holds a few hundred thousand words: enough for the sort to be split.
std::vector<std::string> varied_line(uint32_t seed) {
  std::vector<std::string> rows = {"# 0.5"};
  uint32_t state = seed * 2654435761u + 7;
  for (int i = 0; i < 16; ++i) {
    state = state * 1664525u + 1013904223u;
    const unsigned code = 0x889f + (state >> 16) % 120;  // kanji, two bytes
    rows.push_back(std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} +
                   "\tC\tx-B\tP-B\t" + ((state >> 8) % 3 ? "I/" : "B/") +
                   std::to_string(0.5 + (state >> 20) % 500 / 1001.0) + "\tB/0\tI/0");
  }
  rows.push_back("");
  return rows;
}

TEST(CandidateCollector, TableIsTheSameBytesOnAnyNumberOfThreads) {
  std::string want;
  for (size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    CandidateCollector collector(test_origin(), 0, "", threads);
    for (uint32_t line = 0; line < 12000; ++line) {
      const std::vector<std::string> rows = varied_line(line);
      ASSERT_TRUE(collector.add_rows(std::vector<std::string_view>(rows.begin(), rows.end())));
    }
    StringOutput out;
    std::string error;
    ASSERT_TRUE(collector.write(12000, &out, &error)) << error;
    if (threads == 1) {
      want = out.bytes_;
      const ReadResult got = read_bytes(want);
      ASSERT_EQ(got.error, "");
      ASSERT_GT(got.records.size(), size_t{3} << 16) << "too few words to split the sort";
      continue;
    }
    EXPECT_TRUE(out.bytes_ == want);
  }
}

TEST(CandidateCollector, UnwritableTempDirIsAnError) {
  TempDir temp;
  CandidateCollector collector(test_origin(), 1, temp.path() + "/missing");
  const std::vector<std::string> rows = tagged_line(1);
  EXPECT_FALSE(collector.add_rows(std::vector<std::string_view>(rows.begin(), rows.end())));
  EXPECT_NE(collector.error().find("missing"), std::string::npos) << collector.error();
  StringOutput out;
  std::string error;
  EXPECT_FALSE(collector.write(1, &out, &error));
}

}  // namespace
}  // namespace lumeth
