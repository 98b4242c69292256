#include "wordtable/partial_table.h"

#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/hash_mix.h"

namespace lumeth {
namespace {

constexpr char kMagic[8] = {'L', 'M', 'W', 'L', 'P', 'A', 'R', 'T'};
// Header bytes besides the encoding keyword: magic, version, size, -M, the
// keyword's length, model size and hashes, CRC.
constexpr uint32_t kHeaderFixedBytes = 8 + 4 + 4 + 4 + 1 + 8 + 16 + 4;
constexpr uint32_t kEndPayloadBytes = 8 + 8 + 4;
// A block is closed once it holds this many bytes.
constexpr size_t kTargetBlockBytes = size_t{64} << 10;
constexpr size_t kMaxWordBytes = size_t{1} << 20;
// Shared length, rest length, freq (one byte each at least) and likelihood.
constexpr uint32_t kMinRecordBytes = 1 + 1 + 1 + 8;
constexpr double kMaxFreq = 9007199254740992.0;  // 2^53
// Word bytes decoded into a RecordBlock at a time, a block's worth or so.
constexpr size_t kDecodedBytes = size_t{256} << 10;
// Records decoded into a RecordBlock at a time, more than a block holds
// unless it was made by hand.
constexpr size_t kDecodedRecords = size_t{1} << 14;
// Bytes readable and writable past a word copied by copy_in_steps.
constexpr size_t kCopySlack = 16;

// Eight tables, so that the CRC takes eight bytes a step: tables are
// checksummed whole on every write and read, tens of megabytes each.
// Table 0 is the classic bytewise one; table k gives the effect of a byte
// followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

const CrcTables& crc_tables() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
    return t;
  }();
  return tables;
}

uint32_t load32_le(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put32(uint32_t value, std::string* out) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void put64(uint64_t value, std::string* out) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void put_varint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

uint32_t get32(const char* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

uint64_t get64(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

// Reads a varint of at most 10 bytes from `bytes` at `*pos`; false when it
// runs past the end or past 64 bits.
bool get_varint(std::string_view bytes, size_t* pos, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= bytes.size()) return false;
    const unsigned char byte = static_cast<unsigned char>(bytes[(*pos)++]);
    const uint64_t part = byte & 0x7f;
    if (shift == 63 && part > 1) return false;
    result |= part << shift;
    if (byte < 0x80) {
      *value = result;
      return true;
    }
  }
  return false;
}

// Copies `size` bytes in steps of 16, reading and writing up to 15 bytes
// past them: a few bytes at a time, a call to memcpy would cost more than
// the copy. The bytes to copy may end where the destination begins (a
// step then overlaps itself, hence memmove): the steps read past them what
// earlier steps wrote, never the bytes copied.
void copy_in_steps(char* to, const char* from, size_t size) {
  for (size_t i = 0; i < size; i += 16) std::memmove(to + i, from + i, 16);
}

// The first 16 bytes of a word in two integers, byte i in bits 8i to
// 8i+7 of `low` (i < 8) or `high`: a short word is built in registers and
// stored whole. Stored in parts, it would be read back (as the next word's
// shared bytes) before the parts reach the cache, and the read would wait.
// Not unsigned __int128, which the compiler moves through the stack in
// halves, with the same wait.
struct Head {
  uint64_t low = 0;
  uint64_t high = 0;
};
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr size_t kHeadBytes = 16;
#else
constexpr size_t kHeadBytes = 0;  // the bytes would not be in that order
#endif

Head load_head(const char* bytes) {
  Head head;
  std::memcpy(&head.low, bytes, 8);
  std::memcpy(&head.high, bytes + 8, 8);
  return head;
}

void store_head(const Head& head, char* bytes) {
  std::memcpy(bytes, &head.low, 8);
  std::memcpy(bytes + 8, &head.high, 8);
}

// `head` moved up by `count` bytes (< 16), 0s coming in.
Head shifted(const Head& head, size_t count) {
  if (count == 0) return head;
  if (count < 8) {
    return Head{head.low << (8 * count),
                head.high << (8 * count) | head.low >> (64 - 8 * count)};
  }
  return Head{0, head.low << (8 * (count - 8))};
}

// The first `count` bytes of `head` (< 16), the others 0.
Head low_bytes(const Head& head, size_t count) {
  if (count < 8) return Head{head.low & ((uint64_t{1} << (8 * count)) - 1), 0};
  return Head{head.low, head.high & ((uint64_t{1} << (8 * (count - 8))) - 1)};
}

unsigned byte_at(const Head& head, size_t i) {
  return static_cast<unsigned char>(i < 8 ? head.low >> (8 * i) : head.high >> (8 * (i - 8)));
}

uint64_t double_bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double bits_double(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t crc_of_crc(uint32_t crc_of_crcs, uint32_t crc) {
  std::string bytes;
  put32(crc, &bytes);
  return crc32_update(crc_of_crcs, bytes);
}

std::string hex64(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 15];
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  const CrcTables& t = crc_tables();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  crc = ~crc;
  for (; left >= 8; left -= 8, p += 8) {
    const uint32_t low = load32_le(p) ^ crc;
    const uint32_t high = load32_le(p + 4);
    crc = t[7][low & 0xff] ^ t[6][low >> 8 & 0xff] ^ t[5][low >> 16 & 0xff] ^ t[4][low >> 24] ^
          t[3][high & 0xff] ^ t[2][high >> 8 & 0xff] ^ t[1][high >> 16 & 0xff] ^ t[0][high >> 24];
  }
  for (; left > 0; --left, ++p) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return ~crc;
}

bool fingerprint_model(const std::string& path, TableOrigin* origin,
                       std::string* error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    *error = "cannot read the model " + path + ": " + std::strerror(errno);
    return false;
  }
  // Two unrelated hashes, so that two models agree on both only by intent:
  // FNV-1a over the bytes, and a multiply-mix over 8-byte words.
  uint64_t fnv = 0xcbf29ce484222325ULL;
  uint64_t mixed = 0x9e3779b97f4a7c15ULL;
  uint64_t size = 0;
  std::string buffer(size_t{1} << 16, '\0');
  uint64_t word = 0;
  int word_bytes = 0;
  while (true) {
    const size_t got = std::fread(&buffer[0], 1, buffer.size(), file.get());
    for (size_t i = 0; i < got; ++i) {
      const unsigned char byte = static_cast<unsigned char>(buffer[i]);
      fnv = (fnv ^ byte) * 0x100000001b3ULL;
      word |= uint64_t{byte} << (8 * word_bytes);
      if (++word_bytes == 8) {
        mixed = mix64(mixed ^ word) + 0x9e3779b97f4a7c15ULL;
        word = 0;
        word_bytes = 0;
      }
    }
    size += got;
    if (got < buffer.size()) break;
  }
  if (std::ferror(file.get())) {
    *error = "cannot read the model " + path + ": " + std::strerror(errno);
    return false;
  }
  mixed = mix64(mixed ^ word ^ (uint64_t{static_cast<unsigned>(word_bytes)} << 56));
  origin->model_size = size;
  origin->model_hash[0] = fnv;
  origin->model_hash[1] = mixed;
  return true;
}

std::string model_fingerprint_text(const TableOrigin& origin) {
  return hex64(origin.model_size) + hex64(origin.model_hash[0]) +
         hex64(origin.model_hash[1]);
}

std::string origin_mismatch(const TableOrigin& first,
                            const std::string& first_name,
                            const TableOrigin& table, const std::string& name) {
  if (first.encoding != table.encoding) {
    return name + " was collected from " + table.encoding + " text, " +
           first_name + " from " + first.encoding + " text";
  }
  if (first.max_length != table.max_length) {
    return name + " was collected with -M " + std::to_string(table.max_length) +
           ", " + first_name + " with -M " + std::to_string(first.max_length);
  }
  if (!first.same_model(table)) {
    return name + " was collected with another model than " + first_name +
           " (model " + model_fingerprint_text(table) + " against " +
           model_fingerprint_text(first) + ")";
  }
  return std::string();
}

PartialTableWriter::PartialTableWriter(const TableOrigin& origin, ByteOutput* out)
    : out_(out) {
  if (origin.encoding.size() > 255) {
    failed_ = true;
    error_ = "the encoding keyword is too long for a table";
    return;
  }
  std::string header(kMagic, sizeof kMagic);
  put32(kPartialTableVersion, &header);
  put32(kHeaderFixedBytes + static_cast<uint32_t>(origin.encoding.size()), &header);
  put32(static_cast<uint32_t>(origin.max_length), &header);
  header.push_back(static_cast<char>(origin.encoding.size()));
  header += origin.encoding;
  put64(origin.model_size, &header);
  put64(origin.model_hash[0], &header);
  put64(origin.model_hash[1], &header);
  const uint32_t crc = crc32_update(0, header);
  put32(crc, &header);
  crc_of_crcs_ = crc_of_crc(0, crc);
  emit(header);
}

bool PartialTableWriter::emit(std::string_view bytes) {
  if (failed_) return false;
  if (!out_->write(bytes)) {
    failed_ = true;
    error_ = "cannot write the table";
    return false;
  }
  return true;
}

bool PartialTableWriter::add(std::string_view word, double freq, double likelihood) {
  if (failed_) return false;
  if (have_previous_ && !(previous_ < word)) {
    failed_ = true;
    error_ = "table words out of order";
    return false;
  }
  if (!(freq >= 1.0 && freq <= kMaxFreq && std::floor(freq) == freq)) {
    failed_ = true;
    error_ = "a freq of " + std::to_string(freq) + " cannot be stored";
    return false;
  }
  if (word.size() > kMaxWordBytes) {
    failed_ = true;
    error_ = "a candidate word of " + std::to_string(word.size()) +
             " bytes is longer than a table holds";
    return false;
  }
  if (block_.size() >= kTargetBlockBytes && !flush_block()) return false;
  size_t shared = 0;
  if (block_records_ > 0) {
    const size_t limit = std::min(previous_.size(), word.size());
    while (shared < limit && previous_[shared] == word[shared]) ++shared;
  }
  put_varint(shared, &block_);
  put_varint(word.size() - shared, &block_);
  block_.append(word.substr(shared));
  put_varint(static_cast<uint64_t>(freq), &block_);
  put64(double_bits(likelihood), &block_);
  ++block_records_;
  ++records_;
  previous_.assign(word);
  have_previous_ = true;
  return true;
}

bool PartialTableWriter::flush_block() {
  if (block_records_ == 0) return !failed_;
  std::string frame;
  put32(block_records_, &frame);
  put32(static_cast<uint32_t>(block_.size()), &frame);
  uint32_t crc = crc32_update(0, frame);
  crc = crc32_update(crc, block_);
  std::string tail;
  put32(crc, &tail);
  crc_of_crcs_ = crc_of_crc(crc_of_crcs_, crc);
  const bool ok = emit(frame) && emit(block_) && emit(tail);
  block_.clear();
  block_records_ = 0;
  return ok;
}

bool PartialTableWriter::finish(uint64_t lines) {
  if (!flush_block()) return false;
  std::string end;
  put32(0, &end);
  put32(kEndPayloadBytes, &end);
  put64(records_, &end);
  put64(lines, &end);
  put32(crc_of_crcs_, &end);
  put32(crc32_update(0, end), &end);
  return emit(end);
}

PartialTableReader::PartialTableReader() : raw_(std::make_unique<RawBlock>()) {}

PartialTableReader::~PartialTableReader() {
  ahead_.reset();
  if (owns_file_ && file_ != nullptr) std::fclose(file_);
}

bool PartialTableReader::open(const std::string& path, std::string* error) {
  if (path == "-") return open_stream(stdin, "standard input", error);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open the table " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = open_stream(file, path, error);
  owns_file_ = true;
  return ok;
}

bool PartialTableReader::open_stream(std::FILE* file, const std::string& name,
                                     std::string* error) {
  ahead_.reset();
  if (owns_file_ && file_ != nullptr) std::fclose(file_);
  file_ = file;
  owns_file_ = false;
  name_ = name;
  // A pipe cannot seek: such a table is read once.
  start_ = ::ftello(file);
  if (start_ < 0) start_ = -1;
  reset();
  if (!read_header()) {
    *error = error_;
    return false;
  }
  return true;
}

void PartialTableReader::reset() {
  error_.clear();
  block_.clear();
  block_size_ = 0;
  block_pos_ = 0;
  block_left_ = 0;
  decoded_.clear();
  decoded_pos_ = 0;
  previous_.clear();
  have_previous_ = false;
  records_ = 0;
  block_records_ = 0;
  lines_ = 0;
  crc_of_crcs_ = 0;
  ended_ = false;
}

bool PartialTableReader::rewind() {
  ahead_.reset();
  if (start_ < 0) return fail("cannot be read again (it cannot seek)");
  std::clearerr(file_);
  if (::fseeko(file_, start_, SEEK_SET) != 0) {
    return fail(std::string("cannot seek back to its start: ") + std::strerror(errno));
  }
  const TableOrigin before = origin_;
  reset();
  if (!read_header()) return false;
  if (!origin_mismatch(before, name_, origin_, name_).empty()) {
    return fail("changed while it was read");
  }
  return true;
}

bool PartialTableReader::fail(const std::string& what) {
  if (error_.empty()) error_ = name_ + ": " + what;
  ended_ = true;
  block_left_ = 0;
  return false;
}

bool PartialTableReader::read_exact(void* data, size_t size, const char* what,
                                    std::string* error) {
  if (size == 0) return true;
  const size_t got = std::fread(data, 1, size, file_);
  if (got == size) return true;
  if (std::ferror(file_)) {
    *error = std::string("cannot read: ") + std::strerror(errno);
  } else {
    *error = std::string("truncated (") + what + " cut short)";
  }
  return false;
}

bool PartialTableReader::read_header() {
  char fixed[16];
  const size_t got = std::fread(fixed, 1, sizeof fixed, file_);
  if (got < sizeof fixed && std::ferror(file_)) {
    return fail(std::string("cannot read: ") + std::strerror(errno));
  }
  if (got < sizeof kMagic || std::memcmp(fixed, kMagic, sizeof kMagic) != 0) {
    return fail("not a partial word table");
  }
  if (got < sizeof fixed) return fail("truncated (header cut short)");
  const uint32_t version = get32(fixed + 8);
  if (version > kPartialTableVersion) {
    return fail("written in table format " + std::to_string(version) +
                ", newer than this program reads (" +
                std::to_string(kPartialTableVersion) + ")");
  }
  if (version == 0) return fail("corrupt (format version 0)");
  const uint32_t header_bytes = get32(fixed + 12);
  if (header_bytes < kHeaderFixedBytes || header_bytes > kHeaderFixedBytes + 255) {
    return fail("corrupt (header size " + std::to_string(header_bytes) + ")");
  }
  std::string header(fixed, sizeof fixed);
  header.resize(header_bytes);
  std::string error;
  if (!read_exact(&header[sizeof fixed], header_bytes - sizeof fixed, "header", &error)) {
    return fail(error);
  }
  const char* p = header.data() + sizeof fixed;
  const int32_t max_length = static_cast<int32_t>(get32(p));
  p += 4;
  const size_t encoding_bytes = static_cast<unsigned char>(*p++);
  if (kHeaderFixedBytes + encoding_bytes != header_bytes) {
    return fail("corrupt (header size does not match its contents)");
  }
  const uint32_t crc = crc32_update(0, std::string_view(header).substr(0, header_bytes - 4));
  if (crc != get32(header.data() + header_bytes - 4)) {
    return fail("corrupt (the header fails its checksum)");
  }
  origin_.max_length = max_length;
  origin_.encoding.assign(p, encoding_bytes);
  p += encoding_bytes;
  origin_.model_size = get64(p);
  origin_.model_hash[0] = get64(p + 8);
  origin_.model_hash[1] = get64(p + 16);
  crc_of_crcs_ = crc_of_crc(0, crc);
  return true;
}

// One block as read and checked, before it is decoded.
struct PartialTableReader::RawBlock {
  std::string bytes;  // the payload, its CRC, then kCopySlack bytes
  size_t size = 0;    // of the payload
  uint32_t count = 0;  // records; 0 at the end
  uint64_t lines = 0;  // at the end
  std::string error;  // instead of the block: why it cannot be read
};

// Reads and checks the blocks of a table on a thread of its own, up to
// kAhead blocks ahead of the decoding, which takes them in turn; buffers
// go back and forth, so that the memory is reused.
class PartialTableReader::ReadAhead {
 public:
  explicit ReadAhead(PartialTableReader* reader) : reader_(reader) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    thread_.join();
  }

  // The next block into `raw`, taking back the buffer it holds. Throws
  // std::bad_alloc when the thread ran out of memory.
  void take(RawBlock* raw) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!raw->bytes.empty()) spare_.push_back(std::move(raw->bytes));
    room_.notify_one();
    ready_.wait(lock, [&] { return !blocks_.empty() || out_of_memory_; });
    if (blocks_.empty()) throw std::bad_alloc();
    *raw = std::move(blocks_.front());
    blocks_.pop_front();
  }

 private:
  static constexpr size_t kAhead = 4;

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (blocks_.size() >= kAhead) {
        room_.wait(lock);
        continue;
      }
      RawBlock raw;
      if (!spare_.empty()) {
        raw.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      lock.unlock();
      bool more = false;
      try {
        more = reader_->read_raw(&raw) && raw.count > 0;
      } catch (const std::bad_alloc&) {
        lock.lock();
        out_of_memory_ = true;
        ready_.notify_one();
        return;
      }
      lock.lock();
      blocks_.push_back(std::move(raw));
      ready_.notify_one();
      if (!more) return;  // the end, or a fault: nothing more to read
    }
  }

  PartialTableReader* reader_;
  std::mutex mutex_;
  std::condition_variable room_;   // the thread waits for room
  std::condition_variable ready_;  // the decoding waits for a block
  std::deque<RawBlock> blocks_;
  std::vector<std::string> spare_;
  bool stop_ = false;
  bool out_of_memory_ = false;
  std::thread thread_;
};

void PartialTableReader::read_ahead() {
  // A pipe or terminal could keep the thread waiting for bytes after the
  // reader is done with them.
  if (ahead_ != nullptr || start_ < 0 || ended_) return;
  try {
    ahead_ = std::make_unique<ReadAhead>(this);
  } catch (const std::system_error&) {
    // No thread: the blocks are read as they are needed.
  }
}

// The reading side: the next block into `raw`, checked whole; at the end,
// the table as a whole. False with raw->error on a fault. Touches only the
// file and what the checks count.
bool PartialTableReader::read_raw(RawBlock* raw) {
  raw->error.clear();
  char frame[8];
  if (!read_exact(frame, sizeof frame, "block", &raw->error)) return false;
  const uint32_t count = get32(frame);
  const uint32_t size = get32(frame + 4);
  if (count == 0 ? size != kEndPayloadBytes
                 : size > kMaxBlockBytes || count > size / kMinRecordBytes) {
    raw->error = "corrupt (block of " + std::to_string(count) + " records in " +
                 std::to_string(size) + " bytes)";
    return false;
  }
  // The CRC, then slack for copy_in_steps, which reads past a word.
  std::string& bytes = raw->bytes;
  if (bytes.size() < size + 4 + kCopySlack) bytes.resize(size + 4 + kCopySlack);
  if (!read_exact(&bytes[0], size + 4, "block", &raw->error)) return false;
  uint32_t crc = crc32_update(0, std::string_view(frame, sizeof frame));
  crc = crc32_update(crc, std::string_view(bytes).substr(0, size));
  if (crc != get32(bytes.data() + size)) {
    raw->error = "corrupt (a block fails its checksum after " +
                 std::to_string(block_records_) + " records)";
    return false;
  }
  raw->size = size;
  raw->count = count;
  if (count > 0) {
    crc_of_crcs_ = crc_of_crc(crc_of_crcs_, crc);
    block_records_ += count;
    return true;
  }
  // The end: it must account for every record and block, and close the file.
  const uint64_t records = get64(bytes.data());
  if (records != block_records_) {
    raw->error = "corrupt (the end counts " + std::to_string(records) +
                 " records, the blocks hold " + std::to_string(block_records_) + ")";
    return false;
  }
  if (get32(bytes.data() + 16) != crc_of_crcs_) {
    raw->error = "corrupt (blocks missing, repeated or out of place)";
    return false;
  }
  if (std::fgetc(file_) != EOF) {
    raw->error = "corrupt (bytes after the end)";
    return false;
  }
  if (std::ferror(file_)) {
    raw->error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  raw->lines = get64(bytes.data() + 8);
  return true;
}

// The decoding side: the next block, read here or taken from the thread.
bool PartialTableReader::read_block() {
  if (ahead_ != nullptr) {
    ahead_->take(raw_.get());
  } else {
    read_raw(raw_.get());
  }
  if (!raw_->error.empty()) return fail(raw_->error);
  block_.swap(raw_->bytes);
  block_size_ = raw_->size;
  block_pos_ = 0;
  block_left_ = raw_->count;
  if (raw_->count == 0) {
    lines_ = raw_->lines;
    ended_ = true;
  }
  return true;
}

bool PartialTableReader::next(TableRecord* record) {
  if (decoded_pos_ == decoded_.size()) {
    decoded_pos_ = 0;
    if (!next_block(&decoded_)) return false;
  }
  const RecordBlock::Figures& figures = decoded_.figures(decoded_pos_);
  record->word.assign(decoded_.word(decoded_pos_));
  record->freq = figures.freq;
  record->likelihood = figures.likelihood;
  ++decoded_pos_;
  return true;
}

bool PartialTableReader::next_block(RecordBlock* block) {
  block->clear();
  while (block_left_ == 0) {
    if (ended_) return false;
    if (!read_block()) return false;
  }
  // The block's bytes are followed by its CRC and kCopySlack more.
  const std::string_view bytes(block_.data(), block_size_);
  // The members that change from word to word are kept in locals: words
  // are stored as bytes, which may alias anything, so members would be
  // read back from memory after every word.
  size_t pos = block_pos_;
  uint32_t left = block_left_;
  uint64_t records = records_;
  bool have_previous = have_previous_;
  // The buffers only grow: a block's records fill them from the start.
  std::string& words = block->words_;
  std::vector<RecordBlock::Figures>& figures = block->figures_;
  const size_t most = std::min<size_t>(left, kDecodedRecords);
  if (figures.size() < most) figures.resize(most);
  RecordBlock::Figures* const out = figures.data();
  char* buffer = &words[0];
  size_t used = 0;
  size_t count = 0;
  // The word before the next: the last one decoded before this call, then
  // one in the buffer.
  bool previous_in_words = false;
  size_t previous_begin = 0;
  size_t previous_size = previous_.size();
  char start[kCopySlack] = {};
  std::memcpy(start, previous_.data(), std::min(previous_.size(), sizeof start));
  Head previous_head = load_head(start);
  std::string fault;
  // A block may share long words from record to record: the words come out
  // in parts of about kDecodedBytes, never a whole block's worth at once.
  while (count < most && used < kDecodedBytes) {
    const bool first = pos == 0;
    uint64_t shared, rest, freq;
    if (!get_varint(bytes, &pos, &shared) || !get_varint(bytes, &pos, &rest)) {
      fault = "corrupt (a record runs past its block)";
      break;
    }
    if ((first && shared != 0) || shared > previous_size || rest > bytes.size() - pos) {
      fault = "corrupt (a record's word runs past its block)";
      break;
    }
    const size_t size = shared + rest;
    if (words.size() - used < size + kCopySlack) {
      words.resize(std::max(used + size + kCopySlack, 2 * words.size()));
      buffer = &words[0];
    }
    char* const word = buffer + used;
    const char* const previous =
        previous_in_words ? buffer + previous_begin : previous_.data();
    // The two share `shared` bytes: the rest decides their order, most
    // often its first byte.
    bool in_order = true;
    if (size <= kHeadBytes && shared < kHeadBytes) {
      const Head prefix = low_bytes(previous_head, shared);
      const Head added = shifted(load_head(bytes.data() + pos), shared);
      const Head head{prefix.low | added.low, prefix.high | added.high};
      store_head(head, word);
      if (have_previous && shared < previous_size) {
        const unsigned before = byte_at(previous_head, shared);
        const unsigned after = rest == 0 ? 0 : byte_at(head, shared);
        in_order = rest > 0 && after >= before &&
                   (after > before ||
                    compare_words(std::string_view(previous + shared, previous_size - shared),
                                  std::string_view(word + shared, rest)) < 0);
      } else if (have_previous) {
        in_order = rest > 0;
      }
      previous_head = head;
    } else {
      if (previous_in_words) {
        copy_in_steps(word, previous, shared);
      } else {
        std::memcpy(word, previous, shared);
      }
      copy_in_steps(word + shared, bytes.data() + pos, rest);
      in_order = !have_previous ||
                 compare_words(std::string_view(previous + shared, previous_size - shared),
                               std::string_view(word + shared, rest)) < 0;
      previous_head = load_head(word);
    }
    pos += rest;
    if (!get_varint(bytes, &pos, &freq) || bytes.size() - pos < 8) {
      fault = "corrupt (a record runs past its block)";
      break;
    }
    if (freq < 1 || freq > (uint64_t{1} << 53)) {
      fault = "corrupt (a freq of " + std::to_string(freq) + ")";
      break;
    }
    if (!in_order) {
      fault = "corrupt (words out of order after " + std::to_string(records) + " records)";
      break;
    }
    const double likelihood = bits_double(get64(bytes.data() + pos));
    pos += 8;
    if (--left == 0 && pos != bytes.size()) {
      fault = "corrupt (a block holds bytes after its records)";
      break;
    }
    previous_in_words = true;
    previous_begin = used;
    previous_size = size;
    used += size;
    // Field by field: a whole Figures built on the stack and copied stalls
    // on the copy's load.
    RecordBlock::Figures& f = out[count++];
    f.end = used;
    f.freq = static_cast<double>(freq);
    f.likelihood = likelihood;
    have_previous = true;
    ++records;
  }
  block_pos_ = pos;
  block_left_ = left;
  records_ = records;
  have_previous_ = have_previous;
  block->count_ = count;
  if (previous_in_words) previous_.assign(buffer + previous_begin, previous_size);
  if (!fault.empty()) fail(fault);
  return count > 0;
}

}  // namespace lumeth
