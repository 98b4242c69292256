// The line station: one input line through the analyser, the feature rows
// (with the long-sentence cut) and the tagger, the same way for lumeth, the
// modeling commands and any other caller. Configure once, then tag single
// lines or run a whole input through on any number of threads, each line's
// result handed to a consumer in input order.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/row_layout.h"

namespace lumeth {

class Analyser;
class AnalyserSession;
struct MorphemeColumns;
class SentenceTagger;
class TaggingModel;

// The tagger holds about 1.5 KB per row of a sentence, so a huge line is
// cut into sentences of about this many bytes of rows (some 30000
// characters), at a morpheme boundary.
constexpr size_t kMaxSentenceBytes = size_t{2} << 20;

// The longest piece of a line the program reads and analyses at once:
// about 100 bytes of analysis, rows and tagged text are held per input
// byte, so a longer line is read, analysed and tagged in pieces of this
// size, to keep memory bounded whatever the line length. The pieces give
// what the whole line gives (see LineStation::Session::append_part).
constexpr size_t kMaxPieceBytes = size_t{512} << 10;

struct AnalyserConfig {
  // The input's encoding. kNone analyses as Shift-JIS and gives no
  // character a feature row (lumeth with an -i keyword it does not know).
  Encoding encoding = Encoding::kSjis;
  std::string rc_path;  // a MeCab resource file; empty for none
  // The analyser's dictionary directory, winning over the resource file's
  // and the per-user one; empty for none.
  std::string dictionary_dir;
};

struct TaggerConfig {
  // Empty: the station makes feature rows only and tags nothing.
  std::string model_path;
  // 1: each row carries the chosen label's probability; 2 and above: every
  // label's probability as well (the verbose format).
  int verbosity = 1;
  // Rows for the word list alone: each holds only its first column and its
  // label field, all the word list reads (TaggedColumns::kFirstAndLabel).
  bool first_and_label_only = false;
};

// Where long lines and sentences are cut; the defaults are the programs'.
struct CutConfig {
  // append_rows takes a longer line a part of this size at a time.
  size_t piece_bytes = kMaxPieceBytes;
  // A sentence is cut at a morpheme boundary once its rows pass this.
  size_t max_sentence_bytes = kMaxSentenceBytes;
};

struct StationConfig {
  AnalyserConfig analyser;
  TaggerConfig tagger;
  CutConfig cut;
};

// Feature rows as the station makes them for its tagger: the text (the
// reference form, as append_rows(line, std::string*) gives it) and where
// its tokens lie, so that the tagger need not cut the text apart again.
struct FeatureRows {
  std::string text;
  RowLayout layout;

  void clear() {
    text.clear();
    layout.clear();
  }
  // Bytes held, for memory bounds.
  size_t bytes() const {
    return text.size() + layout.lines.size() * sizeof(RowLayout::Line);
  }
};

// The tagged result of one input line, or of one part of it: a line that
// comes in pieces (see LineStation::run) is handed over in as many parts,
// each with the line's number, each ending with a whole sentence. The
// parts' texts put together are the text the whole line gives, and their
// rows put together are its rows: a part other than the last lacks the
// empty piece after its text's last "\n". A line's "no rows at all"
// labelling comes once, with its last part.
struct TaggedLine {
  TaggedLine() = default;
  TaggedLine(const TaggedLine& other) { *this = other; }
  TaggedLine& operator=(const TaggedLine& other);

  size_t number = 0;  // 1-based line number within a run; 0 from tag_line
  // The tagger's text (the reference form): the summary line, the tagged
  // rows of each sentence (short ones under first_and_label_only), an empty
  // line after each sentence. May hold NUL bytes.
  std::string text;
  // `text` cut at every "\n" as split_string cuts it (the rows the writer
  // and the word list take); views into `text`.
  std::vector<std::string_view> rows;
  // Not empty when the line could not be tagged: the reason.
  std::string error;
  // False when more parts of the same line follow.
  bool line_ends = true;

  bool ok() const { return error.empty(); }
  // Sets `text` and cuts it into `rows` (as a part, by `line_ends`).
  void set_text(std::string_view tagged);
};

// CPU time of each step, summed over threads (LUMETH_STATS).
struct StationTimes {
  std::atomic<int64_t> analyse_ns{0};
  std::atomic<int64_t> rows_ns{0};
  std::atomic<int64_t> tag_ns{0};
};

// What became of the model.
struct ModelCheck {
  enum class State { kReady, kUnreadable, kTooManyColumns, kNoModel };
  State state = State::kNoModel;
  // kUnreadable: the reader's message (no program name, no line end);
  // kTooManyColumns: the model's path and column count in a sentence.
  std::string message;
  size_t xsize = 0;  // the model's feature columns
  bool ready() const { return state == State::kReady; }
};

class LineStation {
 public:
  // Loads the analyser now and starts loading the model (if any) on its own
  // thread, so that lines are analysed while it loads. Null, with the
  // analyser's message in `*error`, when the analyser cannot be set up.
  static std::unique_ptr<LineStation> create(const StationConfig& config,
                                             std::string* error);
  ~LineStation();
  LineStation(const LineStation&) = delete;
  LineStation& operator=(const LineStation&) = delete;

  const StationConfig& config() const { return config_; }

  // Waits for the model and says whether it can tag the station's rows.
  const ModelCheck& model_check() const;
  // Waits for the model; null unless model_check().ready().
  std::shared_ptr<const TaggingModel> model() const;

  // The per-thread part: an analyser session and a tagger of its own.
  class Session {
   public:
    ~Session();
    // Appends the feature rows of `line` (no line end): every sentence the
    // analyser finds ends with an empty line, and a sentence is cut (with
    // an empty line) at a morpheme boundary once its rows pass
    // max_sentence_bytes. A line longer than piece_bytes goes through
    // append_part, a piece at a time, for the same rows in less memory.
    void append_rows(std::string_view line, std::string* rows);
    // The same for a line given in pieces, cut anywhere, one call per
    // piece in order, `line_ends` on the last: appends the rows of the
    // sentences that end so far, whole, and keeps the rest of the line for
    // the next call. The rows of all calls put together are
    // append_rows(line)'s, byte for byte: the analyser resumes only where
    // the whole line's analysis starts a piece of its own (see
    // AnalyserSession::analyse_part), and the sentence cut counts on from
    // the previous call. Memory follows the pieces' size and the
    // sentence cut, not the line's length. A line must end before another
    // starts.
    void append_part(std::string_view piece, bool line_ends, std::string* rows);
    // The same two with the rows' layout; the same text. All parts of a
    // line go through the same one of the two append_part.
    void append_rows(std::string_view line, FeatureRows* rows);
    void append_part(std::string_view piece, bool line_ends, FeatureRows* rows);
    // Tags `rows` (as append_rows gives them) into `out`; false, with the
    // reason in out->error, when the model is unusable or the tagger fails.
    // `line_goes_on`: more parts of a long line follow, whose sentences
    // are as long, so the tagger keeps its tables for them.
    bool tag_rows(std::string_view rows, TaggedLine* out, bool line_goes_on = false);
    // The same for rows with their layout: the same result, without
    // cutting the text where the layout is valid.
    bool tag_rows(const FeatureRows& rows, TaggedLine* out, bool line_goes_on = false);
    // append_rows then tag_rows.
    bool tag(std::string_view line, TaggedLine* out);

   private:
    friend class LineStation;
    Session(const LineStation* station, StationTimes* times);

    const LineStation* station_;
    std::unique_ptr<AnalyserSession> analyser_;
    std::unique_ptr<SentenceTagger> tagger_;  // made on the first tagging
    // Where a sentence starts: in the text, and in the layout's lines.
    struct SentenceStart {
      size_t text = 0;
      size_t line = 0;
    };
    SentenceStart append_analysis(const std::vector<MorphemeColumns>& analysis,
                                  SentenceStart sentence_start, std::string* rows,
                                  RowLayout* layout) const;
    void append_rows_to(std::string_view line, std::string* rows, RowLayout* layout);
    void append_part_to(std::string_view piece, bool line_ends, std::string* rows,
                        RowLayout* layout);
    bool tag_laid_out(std::string_view rows, const RowLayout* layout, TaggedLine* out,
                      bool line_goes_on);
    void release_analyser();

    StationTimes* times_;
    FeatureRows rows_;
    bool keeps_tables_ = false;  // counted in kept_tables_
    // Of a line in parts: the bytes not analysed yet, and the rows of its
    // sentence that has not ended yet.
    std::string pending_text_;
    std::string open_rows_;
    RowLayout open_layout_;
  };
  // A session for one thread; `times` (may be null) collects timings.
  std::unique_ptr<Session> new_session(StationTimes* times = nullptr) const;

  // The station's own session, for callers on one thread.
  void append_rows(std::string_view line, std::string* rows);
  bool tag_line(std::string_view line, TaggedLine* out);

  // Gives the next input line (no line end); false when there is none.
  using NextLine = std::function<bool(std::string* line)>;
  // Gives the next piece of input (see LineReader::next_piece): a whole
  // line, or a part of a long line cut after a character, with `*line_ends`
  // false for every piece but its last; false when there is none.
  using NextPiece = std::function<bool(std::string* piece, bool* line_ends)>;
  // Takes each line's result, in input order, failed lines included; false
  // stops the run.
  using Consumer = std::function<bool(const TaggedLine& line)>;

  struct RunOptions {
    size_t threads = 1;
    StationTimes* times = nullptr;
    // Called once on the consuming thread when the model has checked out,
    // before the first line is handed over, with the first lines (or
    // pieces) read (up to 64; none for an empty input).
    std::function<void(const std::vector<std::string>& first_lines)> on_start;
  };
  struct RunResult {
    size_t lines = 0;           // lines read
    size_t failed_lines = 0;    // handed over with an error
    bool model_failed = false;  // see model_check(); nothing was consumed
    bool stopped = false;       // the consumer returned false
  };
  // Reads every line, tags the lines on `threads` threads and hands them to
  // `consume` in order. The model is checked before the first line is
  // handed over; when it is unusable nothing is.
  RunResult run(const NextLine& next_line, const RunOptions& options,
                const Consumer& consume);
  // Same for input in pieces: the pieces of a long line are analysed in
  // order (see Session::append_part) and the sentences that end in each
  // are tagged and handed over as one part of the line, so that memory
  // follows the piece size, not the line length, and the parts together
  // are what the whole line gives. Lines are counted once.
  RunResult run(const NextPiece& next_piece, const RunOptions& options,
                const Consumer& consume);

 private:
  struct ModelLoad;
  explicit LineStation(const StationConfig& config);

  StationConfig config_;
  std::unique_ptr<Analyser> analyser_;
  std::shared_ptr<ModelLoad> model_load_;
  std::unique_ptr<Session> own_session_;
  // Sessions whose taggers keep a long sentence's tables for the next part
  // of a long line.
  mutable std::atomic<int> kept_tables_{0};
};

// The threads a program runs the station on: LUMETH_THREADS (1 to 64), else
// one per core.
size_t threads_from_environment();

}  // namespace lumeth
