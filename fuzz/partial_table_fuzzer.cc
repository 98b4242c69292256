// Reading a partial word table from any bytes, alone and merged after a good
// table. Input: a mode byte, then the table's bytes; with bit 0 of the mode
// set every checksum is made right first, so that the fuzzer reaches the
// checks behind them. A table read to its end must hold words
// in strictly increasing order with whole freqs, which a writer takes back
// unchanged; any fault must be reported, never a crash.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "wordtable/partial_table.h"
#include "wordtable/table_merge.h"

namespace lumeth::fuzz {
namespace {

class StringOutput : public ByteOutput {
 public:
  bool write(std::string_view bytes) override {
    bytes_.append(bytes);
    return true;
  }
  std::string bytes_;
};

std::FILE* open_bytes(const std::string& bytes) {
  // fmemopen refuses a size of 0; an empty table is an empty temporary file.
  return bytes.empty() ? std::tmpfile()
                       : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
}

// Reads the whole table; true when it ended cleanly.
bool read_all(const std::string& bytes, std::vector<TableRecord>* records,
              TableOrigin* origin, uint64_t* lines) {
  std::FILE* file = open_bytes(bytes);
  expect(file != nullptr, "the bytes open as a stream");
  PartialTableReader reader;
  std::string error;
  bool ok = reader.open_stream(file, "fuzz", &error);
  if (ok) {
    *origin = reader.origin();
    TableRecord record;
    while (reader.next(&record)) records->push_back(record);
    ok = reader.error().empty();
    expect(ok || reader.error().rfind("fuzz: ", 0) == 0, "a fault names the table");
    *lines = reader.lines();
  } else {
    expect(!error.empty(), "a refused header says why");
  }
  std::fclose(file);
  return ok;
}

uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void set32(uint32_t v, size_t at, std::string* bytes) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the header's, every block's and the end's checksums to match
// their bytes, as far as the layout can be followed.
void fix_checksums(std::string* bytes) {
  if (bytes->size() < 16) return;
  const size_t header = get32(*bytes, 12);
  if (header < 8 || header > bytes->size()) return;
  const uint32_t header_crc = crc32_update(0, std::string_view(*bytes).substr(0, header - 4));
  set32(header_crc, header - 4, bytes);
  std::string crc(4, '\0');
  set32(header_crc, 0, &crc);
  uint32_t crcs = crc32_update(0, crc);
  for (size_t pos = header; bytes->size() - pos >= 12;) {
    const uint32_t count = get32(*bytes, pos);
    const size_t size = get32(*bytes, pos + 4);
    if (size > bytes->size() - pos - 12) return;
    if (count == 0 && size == 20) set32(crcs, pos + 8 + 16, bytes);
    const uint32_t block_crc = crc32_update(0, std::string_view(*bytes).substr(pos, 8 + size));
    set32(block_crc, pos + 8 + size, bytes);
    set32(block_crc, 0, &crc);
    crcs = crc32_update(crcs, crc);
    pos += 12 + size;
  }
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view input = as_text(data, size);
  const unsigned char mode = take_byte(&input);
  std::string bytes(input);
  if (mode & 1) fix_checksums(&bytes);
  std::vector<TableRecord> records;
  TableOrigin origin;
  uint64_t lines = 0;
  const bool ok = read_all(bytes, &records, &origin, &lines);

  if (ok) {
    // What was read is a valid table: written again, it reads the same.
    StringOutput out;
    PartialTableWriter writer(origin, &out);
    for (const TableRecord& r : records) {
      expect(writer.add(r.word, r.freq, r.likelihood), "a record read is a record to write");
    }
    expect(writer.finish(lines), "the table is written again");
    std::vector<TableRecord> again;
    TableOrigin origin_again;
    uint64_t lines_again = 0;
    expect(read_all(out.bytes_, &again, &origin_again, &lines_again), "the copy reads");
    expect(again.size() == records.size() && lines_again == lines, "the copy is whole");
    for (size_t i = 0; i < records.size(); ++i) {
      expect(again[i].word == records[i].word && again[i].freq == records[i].freq &&
                 std::memcmp(&again[i].likelihood, &records[i].likelihood,
                             sizeof(double)) == 0,
             "the copy holds the same records");
    }
  }

  // Merged after a good table of the same origin, a bad table stops the
  // merge with its error; a good one adds its records.
  TableOrigin good_origin = origin;
  StringOutput good;
  {
    PartialTableWriter writer(good_origin, &good);
    expect(writer.add("b", 1, 0.25) && writer.add("\x82\xa0", 2, 0.5) && writer.finish(1),
           "the good table is written");
  }
  std::FILE* first = open_bytes(good.bytes_);
  std::FILE* second = open_bytes(bytes);
  PartialTableReader a, b;
  std::string error;
  expect(a.open_stream(first, "good", &error), "the good table opens");
  if (b.open_stream(second, "fuzz", &error) && check_origins({&a, &b}).empty()) {
    TableMerger merger({&a, &b});
    StringOutput merged;
    uint64_t count = 0;
    const bool merged_ok = write_merged(&merger, good_origin, &merged, &count, &error);
    // A freq summed past 2^53 is refused too.
    expect(merged_ok == ok || error.find("freq") != std::string::npos,
           "a merge fails exactly when a table is bad");
    if (merged_ok) expect(count <= records.size() + 2, "a merge adds no words");
  }
  std::fclose(first);
  std::fclose(second);
  return 0;
}
