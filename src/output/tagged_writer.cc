/*
 * Formats tagged rows by choosing one writer per format; each appends to the caller's string and
 * leaves earlier text in place. The public overloads differ in row type and in how the format is
 * given, and meet in write_rows, whose template serves both owned strings and views. The "word"
 * format delegates the walk over the rows to read_words, and may carry state between calls; the
 * other formats treat each call on its own.
 */
#include "output/tagged_writer.h"

#include "common/number.h"
#include "common/tagged_row.h"
#include "output/word_reading.h"

namespace lumeth {
namespace {

template <typename Row>
void write_verbose(const std::vector<Row>& rows, std::string* out) {
  for (const Row& row : rows) {
    out->append(row);
    out->push_back('\n');
  }
}

// Prints the first column and the label, one output line per row. A row with a single column, such
// as the summary line, is printed without a tab, and an empty row gives an empty line.
template <typename Row>
void write_char(const std::vector<Row>& rows, std::string* out) {
  for (const Row& row : rows) {
    const std::string_view text(row);
    if (!text.empty()) {
      std::string_view first;
      std::string_view label;
      const size_t columns = cut_label_row(text, &first, &label);
      out->append(first);
      if (columns > 1) {
        out->push_back('\t');
        out->append(label);
      }
    }
    out->push_back('\n');
  }
}

// The "word" format: each word, a tab and its probability.
struct WordWriter {
  std::string* out;
  void line(std::string_view text) {
    out->append(text);
    out->push_back('\n');
  }
  void piece(std::string_view text) { out->append(text); }
  void word_end(double p) {
    out->push_back('\t');
    append_double(p, out);
    out->push_back('\n');
  }
};

template <typename Row>
void write_word(const std::vector<Row>& rows, std::string* out,
                WordReadState* state) {
  WordWriter writer{out};
  // Without a state the rows are a complete input line, and the walk starts and ends within this
  // call.
  if (state != nullptr) {
    read_words(rows, writer, state);
  } else {
    read_words(rows, writer);
  }
}

// Joins the characters into running text; the newline comes from the empty row that ends the line,
// not from each row.
template <typename Row>
void write_error(const std::vector<Row>& rows, double threshold,
                 std::string* out) {
  std::vector<std::string_view> columns;
  std::vector<std::string_view> parts;
  for (const Row& row : rows) {
    split_views(row, '\t', &columns);
    if (columns.empty()) {
      out->push_back('\n');
      continue;
    }
    // A lone column is the summary line, which this format leaves out.
    if (columns.size() == 1) continue;
    const LabelField label = split_label_field(label_field(columns), &parts);
    // The comparison is strict: with threshold 0.6, a character at 0.55 is preceded by "<error
    // likelihood=0.55/>", while one at exactly 0.6 is not marked. The probability is printed as
    // the tagger wrote it.
    if (parse_double(label.probability) < threshold) {
      out->append("<error likelihood=");
      out->append(label.probability);
      out->append("/>");
    }
    out->append(columns[0]);
  }
}

// `state` matters to the "word" format alone; the others ignore it.
template <typename Row>
void write_rows(const std::vector<Row>& rows, OutputFormat format,
                double threshold, std::string* out,
                WordReadState* state = nullptr) {
  switch (format) {
    case OutputFormat::kVerbose:
      write_verbose(rows, out);
      break;
    case OutputFormat::kChar:
      write_char(rows, out);
      break;
    case OutputFormat::kWord:
      write_word(rows, out, state);
      break;
    case OutputFormat::kError:
      write_error(rows, threshold, out);
      break;
    case OutputFormat::kNone:
      break;
  }
}

}  // namespace

OutputFormat output_format_from_name(std::string_view name) {
  if (name == "verbose") return OutputFormat::kVerbose;
  if (name == "char") return OutputFormat::kChar;
  if (name == "word") return OutputFormat::kWord;
  if (name == "error") return OutputFormat::kError;
  return OutputFormat::kNone;
}

void write_tagged_rows(const StringList& rows, OutputFormat format,
                       double threshold, std::string* out) {
  write_rows(rows, format, threshold, out);
}

void write_tagged_rows(const std::vector<std::string_view>& rows,
                       OutputFormat format, double threshold,
                       std::string* out) {
  write_rows(rows, format, threshold, out);
}

void write_tagged_rows(const std::vector<std::string_view>& rows,
                       OutputFormat format, double threshold, std::string* out,
                       WordReadState* state) {
  write_rows(rows, format, threshold, out, state);
}

void write_tagged_rows(const StringList& rows, std::string_view format,
                       double threshold, std::string* out) {
  write_rows(rows, output_format_from_name(format), threshold, out);
}

}  // namespace lumeth
