// Partial word tables: the candidate table of one part of a corpus (word,
// freq, likelihood), sorted by word, in a file that parts collected on other
// processes or machines can be merged with.
//
// Layout, every integer little-endian:
//   header  "LMWLPART", u32 version (1), u32 header bytes H (from offset 0,
//           this CRC included), i32 -M, u8 n + n bytes of the -i keyword,
//           u64 model file size, 2 x u64 model hashes, u32 CRC-32 of the
//           bytes before it
//   blocks  u32 record count (1 or more), u32 payload bytes, payload,
//           u32 CRC-32 of count, size and payload
//   end     u32 0, u32 payload bytes (20), u64 records, u64 input lines,
//           u32 CRC-32 of the header's and every block's CRC in order, then
//           u32 CRC-32 of count, size and payload; then the end of the file
// A record: varint bytes shared with the previous word of its block (0 for
// the block's first), varint length of the rest, the rest, varint freq (a
// whole number from 1 to 2^53), likelihood as the 8 bytes of an IEEE double.
// Words are strictly increasing in unsigned byte order across the file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

constexpr uint32_t kPartialTableVersion = 1;

// What two tables must share to be merged: tables of another encoding, -M
// or model count other candidates.
struct TableOrigin {
  std::string encoding;  // the -i keyword
  int32_t max_length = 0;
  // The model file's size and two hashes of its bytes.
  uint64_t model_size = 0;
  uint64_t model_hash[2] = {0, 0};

  bool same_model(const TableOrigin& other) const {
    return model_size == other.model_size &&
           model_hash[0] == other.model_hash[0] &&
           model_hash[1] == other.model_hash[1];
  }
};

// The fingerprint of the model file at `path` into `origin`; false, with the
// reason in `error`, when it cannot be read.
bool fingerprint_model(const std::string& path, TableOrigin* origin,
                       std::string* error);

// Empty when `table` may be merged with `first`, else why not, naming the
// two (`first_name` and `name`).
std::string origin_mismatch(const TableOrigin& first,
                            const std::string& first_name,
                            const TableOrigin& table, const std::string& name);

// The model fingerprint as 48 hex digits (size, then the two hashes).
std::string model_fingerprint_text(const TableOrigin& origin);

struct TableRecord {
  std::string word;
  double freq = 0;
  double likelihood = 0;
};

// The records of one block of a table, decoded: the words end to end in
// one buffer, so that a block is read without a string per record.
class RecordBlock {
 public:
  struct Figures {
    size_t end;  // of the word in the buffer
    double freq;
    double likelihood;
  };

  size_t size() const { return count_; }
  std::string_view word(size_t i) const {
    const size_t begin = i == 0 ? 0 : figures_[i - 1].end;
    return std::string_view(words_.data() + begin, figures_[i].end - begin);
  }
  const Figures& figures(size_t i) const { return figures_[i]; }
  void clear() { count_ = 0; }

 private:
  friend class PartialTableReader;
  // Both only grow, holding the records from the start: `words_` is
  // longer than the words by at least 16 bytes, so that a word is copied
  // in whole 16-byte steps.
  std::string words_;
  std::vector<Figures> figures_;
  size_t count_ = 0;
};

// Unsigned byte order of two words, as std::string_view::compare gives it,
// without a library call: table words are short, and the merge compares
// every record.
inline int compare_words(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Receives a table's bytes in order; false when they could not be written,
// with the reason in the sink's own state.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// Writes one table. Words must come in strictly increasing order; add()
// refuses any other (a fault of the caller, never of the data).
class PartialTableWriter {
 public:
  // Writes the header at once.
  PartialTableWriter(const TableOrigin& origin, ByteOutput* out);
  PartialTableWriter(const PartialTableWriter&) = delete;
  PartialTableWriter& operator=(const PartialTableWriter&) = delete;

  // False on a write error, a word out of order, a word longer than a block
  // can hold, or a freq that is not a whole number from 1 to 2^53.
  bool add(std::string_view word, double freq, double likelihood);
  // Writes the last block and the end; `lines` is the number of input lines
  // the table covers.
  bool finish(uint64_t lines);

  uint64_t records() const { return records_; }
  const std::string& error() const { return error_; }

 private:
  bool flush_block();
  bool emit(std::string_view bytes);

  ByteOutput* out_;
  std::string block_;
  uint32_t block_records_ = 0;
  std::string previous_;
  bool have_previous_ = false;
  uint64_t records_ = 0;
  uint32_t crc_of_crcs_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Reads one table, checking everything before it is used: a truncated,
// corrupt or foreign file is an error, never a wrong record. Records come
// out one by one, or a block at a time, from a block of at most
// kMaxBlockBytes held in memory.
class PartialTableReader {
 public:
  static constexpr uint32_t kMaxBlockBytes = uint32_t{16} << 20;

  PartialTableReader();
  ~PartialTableReader();
  PartialTableReader(const PartialTableReader&) = delete;
  PartialTableReader& operator=(const PartialTableReader&) = delete;

  // Opens `path` ("-": standard input) and reads its header. `name` is how
  // messages call the table (the path when empty).
  bool open(const std::string& path, std::string* error);
  // Reads from `file`, which the reader does not close.
  bool open_stream(std::FILE* file, const std::string& name,
                   std::string* error);

  const TableOrigin& origin() const { return origin_; }
  const std::string& name() const { return name_; }

  // The next record, or false at the end of the table (error() empty) or on
  // a fault (error() says which). At the end the table has been checked
  // whole: record count, checksums and nothing after the end.
  bool next(TableRecord* record);
  // The records of the next block into `block`, replacing what it held. On
  // a fault in the block, the records before it, with error() set; then
  // false. False at the end (error() empty) or on a fault before any
  // record. Not to be mixed with next().
  bool next_block(RecordBlock* block);
  const std::string& error() const { return error_; }

  // From now on the blocks are read and checked (their checksums, and the
  // table's at the end) on a thread of their own, a few blocks ahead of
  // next() and next_block(), which decode them. Only for a table that can
  // seek: a pipe could keep the thread waiting after the reader is done.
  void read_ahead();

  // Whether rewind() can work: the table is read from a file that can seek.
  bool can_rewind() const { return start_ >= 0; }
  // Goes back to the table's first record, as if just opened; false, with
  // error() set, when the file cannot seek back or its header has changed.
  bool rewind();
  // Known once next() has returned false without error.
  uint64_t records() const { return records_; }
  uint64_t lines() const { return lines_; }

 private:
  struct RawBlock;
  class ReadAhead;

  bool fail(const std::string& what);
  bool read_exact(void* data, size_t size, const char* what, std::string* error);
  bool read_header();
  bool read_raw(RawBlock* raw);
  bool read_block();
  void reset();

  std::FILE* file_ = nullptr;
  long long start_ = -1;  // where the table starts in file_, -1 if it cannot seek
  bool owns_file_ = false;
  std::string name_;
  TableOrigin origin_;
  std::string block_;      // the block read last, then padding
  size_t block_size_ = 0;  // its payload bytes
  size_t block_pos_ = 0;
  uint32_t block_left_ = 0;  // records in block_ not yet decoded
  RecordBlock decoded_;      // for next()
  size_t decoded_pos_ = 0;
  std::string previous_;     // the last word decoded
  bool have_previous_ = false;
  uint64_t records_ = 0;  // decoded
  uint64_t lines_ = 0;
  // The reading side's, on the thread reading ahead if there is one.
  uint64_t block_records_ = 0;  // in the blocks read
  uint32_t crc_of_crcs_ = 0;
  std::unique_ptr<RawBlock> raw_;  // the block read last, or its buffer
  std::unique_ptr<ReadAhead> ahead_;
  bool ended_ = false;
  std::string error_;
};

// CRC-32 (the IEEE polynomial, as zlib's crc32) of `bytes`, continuing `crc`.
uint32_t crc32_update(uint32_t crc, std::string_view bytes);

}  // namespace lumeth
