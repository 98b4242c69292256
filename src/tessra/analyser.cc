// Over 500 lines: the dictionary's set-up and checks, the cutting of long
// lines and the placeholders for bytes MeCab cannot take all work on the
// one session's private state, which splitting would expose.
#include "tessra/analyser.h"

#include <mecab.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <optional>
#include <utility>

#include "common/charset.h"
#include "common/copy_bytes.h"
#include "common/input_file.h"
#include "common/transcode.h"
#include "common/user_settings.h"
#include "tessra/morpheme_line.h"

namespace lumeth {

// What every session of one configuration shares; constant once built.
struct AnalyserShared {
  std::unique_ptr<MeCab::Model> model;
  Encoding input = Encoding::kSjis;
  Encoding dictionary = Encoding::kEuc;
  std::string dictionary_dir;
  std::string unknown_word;  // the part of speech of an unknown morpheme
  // Stands in, in the dictionary's charset, for a character that is invalid
  // in the input or missing from the dictionary's charset.
  std::string placeholder;
  // Characters after which a long line may be cut, in the input's encoding:
  // the ends of sentences, and as a second choice commas and the
  // ideographic space.
  std::vector<std::string> sentence_ends;
  std::vector<std::string> pauses;
  // The first bytes of all of them, so that most characters are passed
  // over with one look-up.
  std::array<bool, 256> may_cut_after{};
};

namespace {

// Lines longer than this are analysed in pieces of about this size, so that
// MeCab's lattice stays small.
constexpr size_t kPieceBytes = 64 * 1024;
// A piece also ends where this many bytes pass without a gap, a sentence
// end or a comma.
constexpr size_t kMaxStretchBytes = 1024;
// The longest character of any input encoding (a UTF-8 sequence), so the
// most bytes char_length looks at.
constexpr size_t kMaxCharBytes = 4;
constexpr std::string_view kEos = "EOS\n";
constexpr std::string_view kInstalledEucDictionary =
    "/var/lib/mecab/dic/ipadic";
constexpr std::string_view kInstalledUtf8Dictionary =
    "/var/lib/mecab/dic/ipadic-utf8";
constexpr int kIpadicFieldCount = 9;

// The bytes MeCab takes as the gap between morphemes (the SPACE class of
// IPADIC's character table).
bool is_gap(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\v' || byte == '\n';
}

// The analyser's own texts are kept in EUC-JP, which reaches Shift-JIS
// without the Unicode tables.
std::string euc_to(Encoding encoding, std::string_view euc) {
  std::string out;
  transcode(euc, Encoding::kEuc, encoding, &out);
  return out;
}

bool is_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The dicdir of a MeCab resource file, with "$(rcpath)" standing for the
// file's directory as MeCab reads it. Empty when the file names none;
// nothing when it cannot be read.
std::optional<std::string> rc_dicdir(const std::string& rc_path, std::string* reason) {
  // MeCab opens the file again itself: it must be a small regular file
  // before MeCab sees it, or MeCab would wait on a FIFO for ever.
  std::string text;
  if (!read_regular_file(rc_path, kSmallFileLimit, &text, reason)) return std::nullopt;
  std::istringstream in(text);
  std::string line, dicdir;
  while (std::getline(in, line)) {
    const std::string_view text = trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(text.substr(0, equals)) == "dicdir") {
      dicdir = std::string(trim(text.substr(equals + 1)));
    }
  }
  const std::string_view kRcPath = "$(rcpath)";
  const size_t at = dicdir.find(kRcPath);
  if (at != std::string::npos) {
    const size_t slash = rc_path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : rc_path.substr(0, slash);
    dicdir.replace(at, kRcPath.size(), dir);
  }
  return dicdir;
}

// Cuts the next field off a CSV record at `*p`, moving `*p` past its comma
// (or to the end). A quoted field is unquoted into `*storage`.
std::string_view next_csv_field(const char** p, std::string* storage) {
  const char* q = *p;
  std::string_view field;
  if (*q == '"') {
    storage->clear();
    for (++q; *q != '\0'; ++q) {
      if (*q == '"' && q[1] != '"') {
        ++q;
        break;
      }
      if (*q == '"') ++q;  // a doubled quote stands for one
      storage->push_back(*q);
    }
    const char* rest = q;
    while (*q != '\0' && *q != ',') ++q;
    storage->append(rest, q);
    field = *storage;
  } else {
    const char* start = q;
    while (*q != '\0' && *q != ',') ++q;
    field = std::string_view(start, static_cast<size_t>(q - start));
  }
  *p = *q == ',' ? q + 1 : nullptr;
  return field;
}

// How cut_plain_fields reads a byte. Every byte above ',' is plain, which
// covers the bytes of all multibyte characters.
enum FeatureByte : uint8_t { kPlainByte, kEndsField, kWhiteByte };

constexpr std::array<uint8_t, 256> make_feature_bytes() {
  std::array<uint8_t, 256> kinds{};
  kinds['\0'] = kEndsField;
  kinds[','] = kEndsField;
  for (const char white : {' ', '\t', '\v', '\n', '\r', '\f'}) {
    kinds[static_cast<unsigned char>(white)] = kWhiteByte;
  }
  return kinds;
}
constexpr std::array<uint8_t, 256> kFeatureBytes = make_feature_bytes();

// Cuts the first `limit` (at least 1) fields of a CSV record into `fields`,
// as next_csv_field cuts them, in one pass; `*count` is how many there are
// and bit i of `*white` tells that field i holds white space. False when a
// field starts with a quote: only next_csv_field unquotes.
bool cut_plain_fields(const char* record, int limit, std::string_view* fields,
                      int* count, uint32_t* white) {
  int cut = 0;
  uint32_t seen_white = 0;
  const char* start = record;
  const char* q = record;
  if (*q == '"') return false;
  for (;;) {
    const unsigned char byte = static_cast<unsigned char>(*q);
    if (byte > ',') {
      ++q;
      continue;
    }
    const uint8_t kind = kFeatureBytes[byte];
    if (kind != kEndsField) {
      if (kind == kWhiteByte) seen_white |= 1u << cut;
      ++q;
      continue;
    }
    fields[cut++] = std::string_view(start, static_cast<size_t>(q - start));
    if (byte == '\0' || cut == limit) break;
    start = ++q;
    if (*q == '"') return false;
  }
  *count = cut;
  *white = seen_white;
  return true;
}

// The number of fields of a CSV record, counting up to `limit`.
int count_csv_fields(const char* record, int limit) {
  std::string storage;
  int count = 0;
  for (const char* p = record; p != nullptr && count < limit; ++count) {
    next_csv_field(&p, &storage);
  }
  return count;
}

bool is_white_space(char byte) {
  return is_gap(byte) || byte == '\r' || byte == '\f';
}

bool has_white_space(std::string_view text) {
  for (const char byte : text) {
    if (is_white_space(byte)) return true;
  }
  return false;
}

// A surface that stays one column of its morpheme line: not empty, and no
// tab or line feed inside.
bool is_plain_surface(std::string_view surface) {
  if (surface.empty()) return false;
  for (const char byte : surface) {
    if (byte == '\t' || byte == '\n') return false;
  }
  return true;
}

// Whether the line of `morpheme` cuts into columns 0 to 3 as written, as
// far as the surface, reading and base form tell (the fields hold no white
// space by now).
bool has_plain_columns(const Morpheme& morpheme) {
  return is_plain_surface(morpheme.surface) && !reading_column(morpheme).empty() &&
         !base_form_column(morpheme).empty();
}

// is_well_formed_text, sooner for the usual Shift-JIS bytes: ASCII,
// half-width katakana and the two-byte characters of JIS X 0208's rows 1 to
// 88 pass here, and the text from any other character on is left to it.
bool is_well_formed_line(std::string_view text, Encoding encoding) {
  if (encoding != Encoding::kSjis) return is_well_formed_text(text, encoding);
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80 || (byte >= 0xA1 && byte <= 0xDF)) {
      ++pos;
    } else if (((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xEC)) &&
               pos + 1 < text.size() &&
               is_sjis_trail(static_cast<unsigned char>(text[pos + 1]))) {
      pos += 2;
    } else {
      return is_well_formed_text(text.substr(pos), encoding);
    }
  }
  return true;
}

// Slots of AnalyserSession::known_features_: 256 KB, as many as a corpus
// has frequent words.
constexpr size_t kKnownFeatureSlots = 8192;

// MeCab's last error without the source position it starts with
// ("param.cpp(69) [ifs] no such file ...").
std::string mecab_error() {
  std::string_view text = MeCab::getLastError();
  const size_t bracket = text.find("] ");
  if (text.find(".cpp(") < bracket && bracket != std::string_view::npos) {
    text.remove_prefix(bracket + 2);
  }
  return std::string(text);
}

}  // namespace

Encoding encoding_of_charset(std::string_view charset) {
  std::string name;
  for (const char c : charset) {
    if (c == '-' || c == '_') continue;
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (name == "eucjp" || name == "euc") return Encoding::kEuc;
  if (name == "shiftjis" || name == "sjis" || name == "cp932" ||
      name == "windows31j") {
    return Encoding::kSjis;
  }
  if (name == "utf8") return Encoding::kUtf8;
  return Encoding::kNone;
}

// ---------------------------------------------------------------------------

std::unique_ptr<Analyser> Analyser::create(const AnalyserOptions& options,
                                           std::string* error) {
  auto shared = std::make_shared<AnalyserShared>();
  shared->input = options.input_encoding;
  if (shared->input == Encoding::kNone) {
    *error = "no input encoding";
    return nullptr;
  }
  shared->unknown_word = euc_to(shared->input, "\xcc\xa4\xc3\xce\xb8\xec");  // 未知語

  // The dictionary: the caller's, the resource file's, the user's, the
  // installed IPADIC.
  std::string dicdir = options.dictionary_dir;
  if (dicdir.empty() && !options.rc_path.empty()) {
    std::string reason;
    const std::optional<std::string> from_rc = rc_dicdir(options.rc_path, &reason);
    if (!from_rc) {
      *error = "cannot read the resource file " + options.rc_path + ": " + reason;
      return nullptr;
    }
    dicdir = *from_rc;
  }
  if (dicdir.empty()) {
    dicdir = read_user_setting(kAnalyserSettingsKey, "grammar").value_or("");
  }
  if (dicdir.empty()) {
    const std::string_view preferred = shared->input == Encoding::kUtf8
                                           ? kInstalledUtf8Dictionary
                                           : kInstalledEucDictionary;
    const std::string_view other = shared->input == Encoding::kUtf8
                                       ? kInstalledEucDictionary
                                       : kInstalledUtf8Dictionary;
    dicdir = std::string(
        is_file(std::string(preferred) + "/sys.dic") ? preferred : other);
  }
  shared->dictionary_dir = dicdir;
  // MeCab opens these itself and would wait for ever on a FIFO; a missing
  // one is left for MeCab to report.
  for (const char* file : {"dicrc", "sys.dic", "unk.dic", "matrix.bin", "char.bin"}) {
    const std::string path = dicdir + "/" + file;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      *error = "cannot load the dictionary in " + dicdir + ": " + file +
               " is not a regular file";
      return nullptr;
    }
  }

  // Always an explicit resource file and dictionary, so that neither
  // /etc/mecabrc nor the system's default dictionary has a say.
  std::string rc = options.rc_path.empty() ? "/dev/null" : options.rc_path;
  std::string program = "tessra", rc_flag = "-r", dic_flag = "-d";
  char* args[] = {program.data(),  rc_flag.data(), rc.data(),
                  dic_flag.data(), dicdir.data(),  nullptr};
  shared->model.reset(MeCab::createModel(5, args));
  if (!shared->model) {
    *error = "cannot load the dictionary in " + dicdir + ": " + mecab_error();
    return nullptr;
  }
  const MeCab::DictionaryInfo* info = shared->model->dictionary_info();
  const char* charset =
      info != nullptr && info->charset != nullptr ? info->charset : "";
  shared->dictionary = encoding_of_charset(charset);
  if (shared->dictionary == Encoding::kNone) {
    *error = "the dictionary in " + dicdir + " has the charset \"" + charset +
             "\"; supported: EUC-JP, Shift-JIS, UTF-8";
    return nullptr;
  }
  shared->placeholder = euc_to(shared->dictionary, "\xa2\xae");  // 〓
  for (const char* end : {"\xa1\xa3", "\xa1\xa5", "\xa1\xaa", "\xa1\xa9",
                          "\x8e\xa1"}) {  // 。．！？｡
    shared->sentence_ends.push_back(euc_to(shared->input, end));
  }
  // 、，､ and the ideographic space
  for (const char* pause : {"\xa1\xa2", "\xa1\xa4", "\x8e\xa4", "\xa1\xa1"}) {
    shared->pauses.push_back(euc_to(shared->input, pause));
  }
  for (const auto* list : {&shared->sentence_ends, &shared->pauses}) {
    for (const std::string& text : *list) {
      shared->may_cut_after[static_cast<unsigned char>(text[0])] = true;
    }
  }

  auto analyser = std::unique_ptr<Analyser>(new Analyser(shared));
  analyser->session_ = analyser->new_session();
  if (!analyser->session_) {
    *error = "cannot start MeCab: " + mecab_error();
    return nullptr;
  }
  // IPADIC's layout (nine fields) shows in its sentence-boundary feature.
  MeCab::Lattice* lattice = analyser->session_->lattice_.get();
  lattice->set_sentence("");
  if (!analyser->session_->tagger_->parse(lattice) ||
      lattice->bos_node() == nullptr ||
      count_csv_fields(lattice->bos_node()->feature, kIpadicFieldCount + 1) !=
          kIpadicFieldCount) {
    *error = "the dictionary in " + dicdir +
             " is not IPADIC-style (nine feature fields); supported: IPADIC "
             "in EUC-JP, Shift-JIS or UTF-8";
    return nullptr;
  }
  return analyser;
}

Analyser::Analyser(std::shared_ptr<const AnalyserShared> shared)
    : shared_(std::move(shared)) {}

Analyser::~Analyser() = default;

std::unique_ptr<AnalyserSession> Analyser::new_session() const {
  std::unique_ptr<MeCab::Tagger> tagger(shared_->model->createTagger());
  std::unique_ptr<MeCab::Lattice> lattice(shared_->model->createLattice());
  if (!tagger || !lattice) return nullptr;
  return std::unique_ptr<AnalyserSession>(
      new AnalyserSession(shared_, tagger.release(), lattice.release()));
}

const std::string& Analyser::dictionary_dir() const {
  return shared_->dictionary_dir;
}

Encoding Analyser::dictionary_encoding() const { return shared_->dictionary; }

// ---------------------------------------------------------------------------

// A place where a piece of a long line may end.
struct AnalyserSession::Cut {
  size_t line_pos = 0;  // 0: none
  size_t clean_size = 0;
  size_t replaced_count = 0;
};

AnalyserSession::AnalyserSession(std::shared_ptr<const AnalyserShared> shared,
                                 MeCab::Tagger* tagger, MeCab::Lattice* lattice)
    : shared_(std::move(shared)),
      tagger_(tagger),
      lattice_(lattice),
      fields_(kMorphemeFieldCount) {}

AnalyserSession::~AnalyserSession() = default;

std::string_view AnalyserSession::analyse(std::string_view line) {
  make_columns_ = false;
  analyse_line(line);
  return finish(true);
}

std::string_view AnalyserSession::analyse_part(std::string_view text, bool line_ends,
                                               size_t* used) {
  make_columns_ = false;
  out_size_ = 0;
  *used = analyse_pieces(text, line_ends);
  return finish(line_ends);
}

const std::vector<MorphemeColumns>& AnalyserSession::analyse_columns(
    std::string_view line) {
  make_columns_ = true;
  pending_.clear();
  analyse_line(line);
  return finish_columns(true);
}

const std::vector<MorphemeColumns>& AnalyserSession::analyse_part_columns(
    std::string_view text, bool line_ends, size_t* used) {
  make_columns_ = true;
  pending_.clear();
  out_size_ = 0;
  *used = analyse_pieces(text, line_ends);
  return finish_columns(line_ends);
}

void AnalyserSession::analyse_line(std::string_view line) {
  out_size_ = 0;
  const AnalyserShared& shared = *shared_;
  // Short clean lines in the dictionary's charset go to MeCab as they are,
  // but copied: MeCab reads the byte after a sentence that ends in white
  // space (a prefix search of length 0 runs to a NUL), and a view need not
  // have one.
  if (shared.input == shared.dictionary && line.size() <= kMaxStretchBytes &&
      is_well_formed_line(line, shared.input)) {
    clean_.assign(line);
    analyse_text(line, clean_, true);
  } else {
    analyse_pieces(line, true);
  }
}

// Ends the text with "EOS" when the line ends, and with a NUL byte.
std::string_view AnalyserSession::finish(bool line_ends) {
  const std::string_view eos = line_ends ? kEos : std::string_view();
  char* const end = out_room(eos.size() + 1);
  if (!eos.empty()) std::memcpy(end, eos.data(), eos.size());
  end[eos.size()] = '\0';
  out_size_ += eos.size();
  return std::string_view(out_.data(), out_size_);
}

// The columns of the line: the offsets into out_ become views now that it
// stops growing; "EOS" is the line's last entry when it ends.
const std::vector<MorphemeColumns>& AnalyserSession::finish_columns(bool line_ends) {
  columns_.resize(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    const PendingColumns& pending = pending_[i];
    const std::string_view text(out_.data() + pending.text_start, pending.text_size);
    MorphemeColumns& columns = columns_[i];
    columns.surface = pending.is_lines ? std::string_view() : pending.surface;
    columns.part_of_speech = pending.is_lines ? std::string_view() : text;
    columns.lines = pending.is_lines ? text : std::string_view();
  }
  if (line_ends) columns_.push_back(MorphemeColumns{{}, {}, kEos});
  make_columns_ = false;
  return columns_;
}

// Where the next `bytes` bytes of the line's text go.
char* AnalyserSession::out_room(size_t bytes) {
  if (out_.size() - out_size_ < bytes) {
    out_.resize(std::max(2 * out_.size(), out_size_ + bytes));
  }
  return out_.data() + out_size_;
}

// Builds, piece by piece, the text MeCab can take: each character in the
// dictionary's charset, or the placeholder, with its place in the line.
size_t AnalyserSession::analyse_pieces(std::string_view line, bool line_ends) {
  const AnalyserShared& shared = *shared_;
  const bool same_charset = shared.input == shared.dictionary;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t piece_start = pos;
    clean_.clear();
    origin_.clear();
    replaced_.clear();
    Cut sentence_end, pause;
    size_t stretch_start = 0;  // in clean_, after the last possible cut
    bool full = false;
    while (true) {
      if (line_ends && pos >= line.size()) break;
      if (clean_.size() >= kPieceBytes) {
        full = true;
        break;
      }
      // MeCab's cost grows with the square of a run of characters of one
      // class; real text pauses long before this.
      if (clean_.size() - stretch_start >= kMaxStretchBytes) break;
      // Short of the line's end, a character is read only with every byte
      // that may belong to it in view, or the piece would not be the one
      // the whole line gives; it waits for the next part.
      if (!line_ends && pos + kMaxCharBytes > line.size()) return piece_start;
      size_t length = char_length(line, pos, shared.input);
      // A broken Shift-JIS lead byte never swallows a gap.
      if (length == 2 && is_gap(line[pos + 1])) length = 1;
      const std::string_view character = line.substr(pos, length);
      const size_t mark = clean_.size();
      bool kept;
      if (same_charset) {
        kept = is_well_formed_text(character, shared.input);
        if (kept) clean_.append(character);
      } else {
        kept = transcode(character, shared.input, shared.dictionary, &clean_);
      }
      if (!kept) {
        clean_.resize(mark);
        replaced_.push_back(static_cast<uint32_t>(mark));
        clean_.append(shared.placeholder);
      }
      origin_.resize(clean_.size(), pos);
      pos += length;
      const Cut here{pos, clean_.size(), replaced_.size()};
      if (length == 1 && is_gap(character[0])) {
        pause = here;
        stretch_start = clean_.size();
      } else if (shared
                     .may_cut_after[static_cast<unsigned char>(character[0])]) {
        for (const std::string& end : shared.sentence_ends) {
          if (character == end) {
            sentence_end = here;
            stretch_start = clean_.size();
          }
        }
        for (const std::string& comma : shared.pauses) {
          if (character == comma) {
            pause = here;
            stretch_start = clean_.size();
          }
        }
      }
    }
    if (full) {
      // End the piece after its last sentence, else at its last pause.
      const Cut& cut = sentence_end.line_pos != 0 ? sentence_end : pause;
      if (cut.line_pos != 0) {
        pos = cut.line_pos;
        clean_.resize(cut.clean_size);
        origin_.resize(cut.clean_size);
        replaced_.resize(cut.replaced_count);
      }
    }
    origin_.push_back(pos);
    analyse_text(line, clean_, false);
  }
  return pos;
}

// Runs MeCab over `text` and appends a line per morpheme. With `identity`,
// `text` is `line` itself; otherwise origin_ and replaced_ describe it.
void AnalyserSession::analyse_text(std::string_view line, std::string_view text,
                                   bool identity) {
  lattice_->set_sentence(text.data(), text.size());
  if (!tagger_->parse(lattice_.get())) {
    append_unanalysed(identity ? line
                               : line.substr(origin_.front(),
                                             origin_.back() - origin_.front()));
    return;
  }
  // The feature strings lie scattered over the dictionary and are read for
  // the first time here: asking for all of them at once lets their cache
  // misses overlap instead of stalling one morpheme at a time.
  for (const MeCab::Node* node = lattice_->bos_node(); node != nullptr;
       node = node->next) {
    __builtin_prefetch(node->feature);
  }
  const char* sentence = lattice_->sentence();
  size_t next_replaced = 0;
  for (const MeCab::Node* node = lattice_->bos_node(); node != nullptr;
       node = node->next) {
    if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE) continue;
    const size_t begin = static_cast<size_t>(node->surface - sentence);
    const size_t end = begin + node->length;
    std::string_view surface;
    const bool unknown = node->stat == MECAB_UNK_NODE;
    if (identity) {
      surface = line.substr(begin, end - begin);
    } else {
      surface = line.substr(origin_[begin], origin_[end] - origin_[begin]);
      while (next_replaced < replaced_.size() &&
             replaced_[next_replaced] < begin) {
        ++next_replaced;
      }
      // A morpheme holding a placeholder is nothing the dictionary knows,
      // and its features describe the placeholder.
      if (next_replaced < replaced_.size() && replaced_[next_replaced] < end) {
        append_morpheme(surface, true, nullptr);
        continue;
      }
    }
    append_morpheme(surface, unknown, node->feature);
  }
}

void AnalyserSession::append_morpheme(std::string_view surface, bool unknown,
                                      const char* feature) {
  const AnalyserShared& shared = *shared_;
  KnownFeature* known = nullptr;
  if (make_columns_ && feature != nullptr) {
    if (known_features_.empty()) known_features_.resize(kKnownFeatureSlots);
    const auto address = reinterpret_cast<uintptr_t>(feature);
    known = &known_features_[(address ^ address >> 13) & (kKnownFeatureSlots - 1)];
    if (known->feature == feature) {
      if (known->plain && is_plain_surface(surface)) {
        const std::string_view part_of_speech =
            unknown ? std::string_view(shared.unknown_word)
                    : std::string_view(known->part_of_speech, known->part_of_speech_size);
        if (!part_of_speech.empty()) {
          const size_t start = out_size_;
          out_size_ = static_cast<size_t>(
              copy_bytes(out_room(part_of_speech.size()), part_of_speech) - out_.data());
          pending_.push_back({surface, start, part_of_speech.size(), false});
          return;
        }
      }
      known = nullptr;  // nothing to learn
    }
  }
  Morpheme morpheme;
  morpheme.surface = surface;
  morpheme.unknown = unknown;
  // Fields after the reading are never looked at.
  if (feature != nullptr) {
    uint32_t white = 0;
    if (!cut_plain_fields(feature, kMorphemeFieldCount, morpheme.fields.data(),
                          &morpheme.field_count, &white)) {
      int& count = morpheme.field_count;
      for (const char* p = feature; p != nullptr && count < kMorphemeFieldCount;
           ++count) {
        const std::string_view field = next_csv_field(&p, &fields_[count]);
        if (has_white_space(field)) white |= 1u << count;
        morpheme.fields[count] = field;
      }
    }
    const bool convert = shared.input != shared.dictionary;
    const uint32_t touched = convert ? ~0u : white;
    for (int i = 0; touched >> i != 0 && i < morpheme.field_count; ++i) {
      if ((touched & (1u << i)) == 0) continue;
      std::string& storage = fields_[i];
      std::string_view field = morpheme.fields[i];
      bool has_white = (white & (1u << i)) != 0;
      if (convert) {
        converted_.clear();
        transcode(field, shared.dictionary, shared.input, &converted_);
        storage.swap(converted_);
        field = storage;
        has_white = has_white_space(field);
      }
      // White space inside a field would read as a column separator.
      if (has_white) {
        if (field.data() != storage.data()) storage.assign(field);
        for (char& byte : storage) {
          if (is_white_space(byte)) byte = '_';
        }
        field = storage;
      }
      morpheme.fields[i] = field;
    }
  }
  char* const to = out_room(morpheme_line_bound(morpheme, shared.unknown_word));
  const size_t start = out_size_;
  if (known != nullptr) {
    Morpheme as_known = morpheme;
    as_known.unknown = false;
    char* const end = write_part_of_speech(as_known, shared.unknown_word, to);
    const size_t size = static_cast<size_t>(end - to);
    if (size <= sizeof known->part_of_speech) {
      known->feature = feature;
      known->part_of_speech_size = static_cast<uint8_t>(size);
      std::memcpy(known->part_of_speech, to, size);
      // With a surface, the columns are empty only where the fields are.
      as_known.surface = "x";
      known->plain = !reading_column(as_known).empty() &&
                     !base_form_column(as_known).empty();
    }
  }
  if (make_columns_ && has_plain_columns(morpheme)) {
    const char* const end = write_part_of_speech(morpheme, shared.unknown_word, to);
    if (end != to) {
      out_size_ += static_cast<size_t>(end - to);
      pending_.push_back({surface, start, out_size_ - start, false});
      return;
    }
  }
  out_size_ += static_cast<size_t>(write_morpheme_line(morpheme, shared.unknown_word, to) - to);
  if (make_columns_) pending_.push_back({{}, start, out_size_ - start, true});
}

// MeCab failed on the piece: each stretch between gaps becomes one unknown
// morpheme, so that no byte is lost.
void AnalyserSession::append_unanalysed(std::string_view piece) {
  size_t pos = 0;
  while (pos < piece.size()) {
    if (is_gap(piece[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < piece.size() && !is_gap(piece[end])) ++end;
    append_morpheme(piece.substr(pos, end - pos), true, nullptr);
    pos = end;
  }
}

}  // namespace lumeth
