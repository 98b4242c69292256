// The morphological analyser: cuts one line of Japanese text into morpheme
// lines with MeCab and an IPADIC-style dictionary.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"

namespace MeCab {
class Lattice;
class Model;
class Tagger;
}  // namespace MeCab

namespace lumeth {

struct AnalyserOptions {
  Encoding input_encoding = Encoding::kSjis;
  std::string rc_path;  // a MeCab resource file; empty for none
  // A dictionary directory that wins over the resource file's and the
  // per-user one; empty for none.
  std::string dictionary_dir;
};

struct AnalyserShared;

// One line of an analysis's text as the columns the feature rows read, for
// callers that take structures instead of text.
struct MorphemeColumns {
  // Most morpheme lines: their columns 0 and 3, the surface and the part of
  // speech; the line's first four columns are then all non-empty and none
  // holds a tab or a line feed. Otherwise both are empty and `lines` holds
  // the text itself: the morpheme line, or "EOS\n".
  std::string_view surface;
  std::string_view part_of_speech;
  std::string_view lines;
};

// Per-thread analysis state: its own MeCab tagger, lattice and buffers over
// the model of the Analyser that made it.
class AnalyserSession {
 public:
  ~AnalyserSession();
  AnalyserSession(const AnalyserSession&) = delete;
  AnalyserSession& operator=(const AnalyserSession&) = delete;

  // The morpheme lines of `line` (bytes in the input's encoding, NUL bytes
  // included), then "EOS\n". Column 0 of each line holds the exact input
  // bytes of its morpheme; joined they give back the line without its
  // spaces, tabs, vertical tabs and line feeds. Bytes that are no character
  // of the input's encoding, or none of the dictionary's charset, are
  // analysed as a placeholder and written as unknown words. Long lines go
  // to MeCab in pieces. The text is valid until the next call and is
  // followed by a NUL byte.
  std::string_view analyse(std::string_view line);
  // A long line a part at a time, in bounded memory: `text` starts at the
  // line's start or where the previous call's `*used` ended. Analyses the
  // longest start of `text` that the whole line's analysis cuts into the
  // same pieces for MeCab, and sets `*used` to its length; the rest must
  // come again at the start of the next part. With `line_ends`, `text` is
  // the rest of the line, all of it is used, and "EOS\n" follows. The
  // morpheme lines of all parts, put together, are those analyse() gives
  // for the whole line.
  std::string_view analyse_part(std::string_view text, bool line_ends,
                                size_t* used);
  // The same analyses as columns, one entry per line of the text they
  // would give, which is not written. Views into the line and the
  // session's buffers, valid until the next call.
  const std::vector<MorphemeColumns>& analyse_columns(std::string_view line);
  const std::vector<MorphemeColumns>& analyse_part_columns(std::string_view text,
                                                           bool line_ends,
                                                           size_t* used);

 private:
  friend class Analyser;
  struct Cut;
  // A MorphemeColumns whose texts in out_ are still offsets, out_ being
  // free to move while the line is analysed.
  struct PendingColumns {
    std::string_view surface;
    size_t text_start;
    size_t text_size;
    bool is_lines;
  };
  AnalyserSession(std::shared_ptr<const AnalyserShared> shared,
                  MeCab::Tagger* tagger, MeCab::Lattice* lattice);
  void analyse_line(std::string_view line);
  size_t analyse_pieces(std::string_view line, bool line_ends);
  std::string_view finish(bool line_ends);
  const std::vector<MorphemeColumns>& finish_columns(bool line_ends);
  void analyse_text(std::string_view line, std::string_view text,
                    bool identity);
  void append_morpheme(std::string_view surface, bool unknown,
                       const char* feature);
  void append_unanalysed(std::string_view piece);
  char* out_room(size_t bytes);

  std::shared_ptr<const AnalyserShared> shared_;
  std::unique_ptr<MeCab::Tagger> tagger_;
  std::unique_ptr<MeCab::Lattice> lattice_;
  // The text of the line is the first out_size_ bytes of out_, which grows
  // ahead of them so that morphemes are written through a pointer.
  std::string out_;
  size_t out_size_ = 0;
  // The piece of a line as MeCab sees it, and for each of its bytes the
  // offset in the line of the character it stands for.
  std::string clean_;
  std::vector<size_t> origin_;
  std::vector<uint32_t> replaced_;  // offsets in clean_ of placeholders
  std::vector<std::string> fields_;
  std::string converted_;
  // Set while columns are made instead of text.
  bool make_columns_ = false;
  // What the columns take from a dictionary entry's feature string, by its
  // address, so that a frequent word's features are cut only once; a slot
  // holds the last entry whose address hashes to it, and a longer part of
  // speech than the slot has room for is not kept.
  struct KnownFeature {
    const char* feature = nullptr;
    uint8_t part_of_speech_size = 0;
    bool plain = false;  // neither the reading nor the base form is empty
    char part_of_speech[22];
  };
  std::vector<KnownFeature> known_features_;
  std::vector<PendingColumns> pending_;
  std::vector<MorphemeColumns> columns_;
};

// The analyser of one configuration: the MeCab model, loaded once, and a
// session for callers that use one thread.
class Analyser {
 public:
  // Loads the dictionary: options.dictionary_dir when given, else the
  // dicdir of the -r file when it names one, else
  // the per-user setting "grammar", else the installed IPADIC (the EUC-JP
  // build, or the UTF-8 one for UTF-8 input). Nothing, with a message in
  // `*error`, when the dictionary cannot be loaded or is not IPADIC-style
  // (IPADIC's nine feature fields, in EUC-JP, Shift-JIS or UTF-8).
  static std::unique_ptr<Analyser> create(const AnalyserOptions& options,
                                          std::string* error);
  ~Analyser();
  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  // AnalyserSession::analyse on the analyser's own session.
  std::string_view analyse(std::string_view line) {
    return session_->analyse(line);
  }

  // A session for another thread; null when MeCab cannot make one.
  std::unique_ptr<AnalyserSession> new_session() const;

  const std::string& dictionary_dir() const;
  Encoding dictionary_encoding() const;

 private:
  explicit Analyser(std::shared_ptr<const AnalyserShared> shared);

  std::shared_ptr<const AnalyserShared> shared_;
  std::unique_ptr<AnalyserSession> session_;
};

// The encoding of a MeCab charset name such as "EUC-JP", "SHIFT-JIS",
// "CP932" or "utf8" (case and "-"/"_" ignored); kNone for any other.
Encoding encoding_of_charset(std::string_view charset);

}  // namespace lumeth
