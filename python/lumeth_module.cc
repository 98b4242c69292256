// The Python module: the line station behind lumeth.Tagger and
// lumeth.WordList, the writer's and the word list's own code behind what
// they return. Over 500 lines: pybind11 registers every class, docstring and
// conversion of the module in one place.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/number.h"
#include "common/output_file.h"
#include "common/string_list.h"
#include "common/tagged_row.h"
#include "common/transcode.h"
#include "common/user_settings.h"
#include "output/tagged_writer.h"
#include "output/word_reading.h"
#include "station/line_station.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"
#include "wordtable/partial_table.h"
#include "wordtable/table_merge.h"

namespace py = pybind11;

namespace lumeth {
namespace {

// Sets the Python error first, because the py::error_already_set constructor picks up whatever
// error is pending. Needs the GIL, so code that runs without it hands back an exception type and a
// message, and its caller raises after the GIL is held again.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Gives a new reference that the caller must release. PyOS_FSPath passes str and bytes through,
// asks an os.PathLike for its path, and sets a TypeError for other objects, which is rethrown
// here.
PyObject* checked_path(const py::object& path) {
  PyObject* fs = PyOS_FSPath(path.ptr());
  if (fs == nullptr) throw py::error_already_set();
  return fs;
}

// Only ENOENT counts as absent. A path that stat cannot reach for another reason, such as a denied
// permission, counts as present, so callers report it as a bad file and not as a missing one.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Cuts `text` into lines as the program's reader does: at "\n", without a
// "\r" right before it; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so its bytes must outlive the result. For example "a\r\n\nb"
  // gives "a", "" and "b", while "a\n" gives just "a" and an empty text gives no line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    size_t stop = end;
    // The test against `start` keeps an empty line from looking at the byte before it, which for a
    // leading "\n" would lie before the text. A last line without "\n" keeps its "\r", since only
    // the pair counts as a line end.
    if (!last && stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    // After an unterminated last line this is size + 1, which ends the loop just as size does
    // after a final "\n".
    start = end + 1;
  }
  return lines;
}

// A path argument (str, bytes or os.PathLike) as the bytes the system takes.
std::string file_path(const py::object& path) {
  // PyOS_FSPath returned a new reference, so it is stolen here and not borrowed; borrowing would
  // leak one object per call.
  py::object fs = py::reinterpret_steal<py::object>(checked_path(path));
  if (PyBytes_Check(fs.ptr())) return std::string(py::bytes(fs));
  // A str path is encoded with Python's file system encoding, not with the tagger's: the encoding
  // of the text has no bearing on file names.
  PyObject* encoded = PyUnicode_EncodeFSDefault(fs.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

// The text of one call: its bytes in the tagger's encoding, and whether
// results go back as str (the input was str) or as bytes.
struct Input {
  py::object keep;     // owns the bytes `bytes` points into
  std::string owned;   // the converted text of a str
  // Points into the Python object held by `keep`, or into `owned` when a str had to be converted,
  // so it is valid only as long as this Input.
  std::string_view bytes;
  bool as_str = false;
};

Input take_text(const py::object& text, Encoding encoding) {
  Input input;
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    // The UTF-8 form is cached inside the str object and lives as long as it does, which is why
    // `keep` takes a reference and no copy is made. A str with lone surrogates has no UTF-8 form:
    // the call returns null with the Python error set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    input.as_str = true;
    input.keep = py::reinterpret_borrow<py::object>(text);
    const std::string_view view(utf8, static_cast<size_t>(size));
    if (encoding == Encoding::kUtf8) {
      input.bytes = view;
    } else {
      // The analyser and the model work on bytes of the tagger's encoding, so a str for an sjis or
      // euc tagger is converted before it is cut into lines. A character without a counterpart
      // there is refused with a ValueError.
      if (!transcode(view, Encoding::kUtf8, encoding, &input.owned)) {
        raise(PyExc_ValueError, std::string("the text holds characters that ") +
                                    encoding_name(encoding) +
                                    " cannot hold; pass bytes in that encoding instead");
      }
      input.bytes = input.owned;
    }
    return input;
  }
  if (PyBytes_Check(text.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(text.ptr(), &data, &size) != 0) throw py::error_already_set();
    input.keep = py::reinterpret_borrow<py::object>(text);
    // Bytes are taken as they are, with no check that they fit the tagger's encoding. The size is
    // passed along, so NUL bytes stay part of the text.
    input.bytes = std::string_view(data, static_cast<size_t>(size));
    return input;
  }
  throw py::type_error("text must be str or bytes");
}

// Bytes of the tagger's encoding as the caller gave the text: str or bytes.
class Output {
 public:
  Output(Encoding encoding, bool as_str) : encoding_(encoding), as_str_(as_str) {}

  // Returns a new reference, or null with the Python error set; callers either pass it through
  // checked() or test the tuple slot they put it in.
  PyObject* make(std::string_view bytes) {
    if (!as_str_) return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (encoding_ != Encoding::kUtf8) {
      // The buffer is a member so that its memory serves one call after another, which matters
      // when make() runs once per character. Python copies the bytes, so the next call may
      // overwrite them.
      utf8_.clear();
      transcode(bytes, encoding_, Encoding::kUtf8, &utf8_);
      bytes = utf8_;
    }
    // With "surrogateescape" a byte that is not valid UTF-8 becomes a lone surrogate and raises
    // nothing: byte 0xFF turns into U+DCFF. Encoding the str with the same handler gives the byte
    // back.
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                "surrogateescape");
  }

 private:
  Encoding encoding_;
  bool as_str_;
  std::string utf8_;
};

// Turns the C API's null result into the C++ exception pybind11 understands; any other pointer
// passes through with its ownership unchanged.
PyObject* checked(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return object;
}

// A configured line station and the sessions of the threads that use it:
// each call borrows an idle session, or makes one, and gives it back.
class TaggerCore {
 public:
  // Checks in a fixed order: the encoding name, then the station with its dictionary, then whether
  // a model is named at all, then the model itself. The first failure decides the exception, so a
  // tagger with both a bad dictionary and no model reports the dictionary.
  TaggerCore(std::optional<std::string> model, const std::string& encoding_name,
             std::optional<std::string> dicdir) {
    encoding_ = encoding_from_name(encoding_name);
    if (encoding_ == Encoding::kNone) {
      raise(PyExc_ValueError, "unknown encoding \"" + encoding_name +
                                  "\"; known: utf8, sjis, euc");
    }
    // As the program: the per-user setting for the encoding when no model
    // is named.
    model_path_ = model ? *model : read_default_model(encoding_name).value_or("");
    StationConfig config;
    config.analyser.encoding = encoding_;
    if (dicdir) config.analyser.dictionary_dir = *dicdir;
    config.tagger.model_path = model_path_;
    config.tagger.verbosity = 1;
    dictionary_dir_ = dicdir.value_or("");

    std::string error;
    {
      // Creating the station and checking the model can take long, so other Python threads run
      // meanwhile. Nothing in this block may touch Python objects or raise; failures are kept in
      // `error` and `station_` and turned into exceptions after the block.
      py::gil_scoped_release nogil;
      station_ = LineStation::create(config, &error);
      // Asked for here so that the work of the check happens without the GIL; the state is read
      // again below, where raising is possible.
      if (station_ != nullptr && !model_path_.empty()) station_->model_check();
    }
    if (station_ == nullptr) {
      // A missing sys.dic in a directory the caller named is reported as a missing file. Without
      // `dicdir`, or with the file present, the failure is a RuntimeError carrying the station's
      // own message.
      if (dicdir && !path_exists(*dicdir + "/sys.dic")) raise(PyExc_FileNotFoundError, error);
      raise(PyExc_RuntimeError, error);
    }
    if (model_path_.empty()) raise(PyExc_ValueError, "no model file");
    const ModelCheck& check = station_->model_check();
    switch (check.state) {
      case ModelCheck::State::kReady:
        break;
      case ModelCheck::State::kUnreadable: {
        std::string message = check.message;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        // The same state covers a model that is absent and one that cannot be read, so the path is
        // looked at again to choose between FileNotFoundError and ValueError.
        raise(path_exists(model_path_) ? PyExc_ValueError : PyExc_FileNotFoundError,
              message);
      }
      default:
        raise(PyExc_ValueError, check.message);
    }
  }

  Encoding encoding() const { return encoding_; }
  const std::string& model_path() const { return model_path_; }
  const std::string& dictionary_dir() const { return dictionary_dir_; }

  // A session borrowed for one call.
  class Lease {
   public:
    // Takes the session given back last, or makes a new one when none is idle. Sessions are
    // therefore as many as the calls that ever ran at the same time, and they stay until the
    // tagger goes.
    explicit Lease(TaggerCore* core) : core_(core) {
      std::lock_guard<std::mutex> lock(core->mutex_);
      if (core->idle_.empty()) {
        session_ = core->station_->new_session();
      } else {
        session_ = std::move(core->idle_.back());
        core->idle_.pop_back();
      }
    }
    // Runs also when a line fails or a callback throws, so the session goes back to the idle list
    // on every way out.
    ~Lease() {
      std::lock_guard<std::mutex> lock(core_->mutex_);
      core_->idle_.push_back(std::move(session_));
    }
    // Two leases of one session would let two threads use it at once and would give it back twice.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Tags one line without the GIL; raises when it cannot be tagged.
    void tag(std::string_view line, size_t number, TaggedLine* out) {
      bool ok;
      {
        py::gil_scoped_release nogil;
        // `line` and `out` are plain C++ data, so no Python object is touched here. The bytes
        // behind `line` stay put because the caller's Input holds them.
        ok = session_->tag(line, out);
      }
      // Raised outside the block above because setting a Python error needs the GIL. `number`
      // counts from 1, so the message names the line as an editor would.
      if (!ok) raise(PyExc_RuntimeError, "line " + std::to_string(number) + ": " + out->error);
    }

   private:
    TaggerCore* core_;
    std::unique_ptr<LineStation::Session> session_;
  };

  // Calls `each(tagged)` for every line of `input`, in order.
  template <typename Each>
  void for_each_line(const Input& input, Each&& each) {
    // One session serves the whole text and is given back when the loop ends or throws.
    Lease lease(this);
    // Reused for every line, so whatever `each` wants to keep from it must be copied before
    // returning. Lines ahead of a failing one have already been handed to `each` when the
    // exception leaves.
    TaggedLine tagged;
    size_t number = 0;
    for (std::string_view line : split_lines(input.bytes)) {
      lease.tag(line, ++number, &tagged);
      each(tagged);
    }
  }

 private:
  Encoding encoding_ = Encoding::kUtf8;
  std::string model_path_;
  std::string dictionary_dir_;
  // Declared before `idle_`: members are destroyed in reverse order, so the sessions go before the
  // station that made them.
  std::unique_ptr<LineStation> station_;
  // Guards `idle_` alone. It is held while a session is fetched or returned, not while a line is
  // tagged, so calls from several threads can tag side by side.
  std::mutex mutex_;
  std::vector<std::unique_ptr<LineStation::Session>> idle_;
};

// The characters of tagged rows: (character, label, probability).
py::list tag_text(TaggerCore& core, const py::object& text) {
  // Must stay alive through the loop, since the lines are views into it; its `as_str` also decides
  // the type of the characters returned.
  const Input input = take_text(text, core.encoding());
  Output output(core.encoding(), input.as_str);
  py::list result;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> parts;
  py::object label_text;
  std::string last_label;
  core.for_each_line(input, [&](const TaggedLine& tagged) {
    for (std::string_view row : tagged.rows) {
      split_views(row, '\t', &columns);
      if (columns.size() < 2) continue;  // the summary line, a sentence end
      const LabelField label = split_label_field(label_field(columns), &parts);
      // Neighbouring characters often share a label, so its str is built only when the name
      // changes and is then shared between tuples. The null test covers the first row, whose name
      // could otherwise equal the empty `last_label`.
      if (!label_text || label.name != last_label) {
        last_label.assign(label.name);
        label_text = py::str(last_label);
      }
      PyObject* item = checked(PyTuple_New(3));
      PyTuple_SET_ITEM(item, 0, output.make(columns[0]));
      // PyTuple_SET_ITEM steals a reference, so one is added for the tuple while `label_text`
      // keeps its own for the next row.
      PyTuple_SET_ITEM(item, 1, label_text.inc_ref().ptr());
      PyTuple_SET_ITEM(item, 2, PyFloat_FromDouble(parse_double(label.probability)));
      // The tuple gets its owner before the slots are tested: if one is null the exception then
      // frees the tuple and the slots already filled. A tuple with null slots may be destroyed,
      // but must not reach Python code.
      py::object owned = py::reinterpret_steal<py::object>(item);
      if (PyTuple_GET_ITEM(item, 0) == nullptr || PyTuple_GET_ITEM(item, 2) == nullptr) {
        throw py::error_already_set();
      }
      result.append(owned);
    }
  });
  return result;
}

// The words of the "word" format, each with the probability it prints.
struct WordCollector {
  // Neither pointer is owned; both name locals of words_of_text, which outlive the collector.
  Output* output;
  py::list* result;
  std::string word;
  void line(std::string_view) {}
  // A word arrives in pieces and is complete at word_end: pieces "ab" and "c" followed by
  // word_end(0.9) give the pair ("abc", 0.9).
  void piece(std::string_view text) { word.append(text); }
  void word_end(double p) {
    // The format's empty words (an empty line, a line's later sentence
    // opening) are no words.
    if (word.empty()) return;
    PyObject* item = checked(PyTuple_New(2));
    py::object owned = py::reinterpret_steal<py::object>(item);
    PyTuple_SET_ITEM(item, 0, output->make(word));
    PyTuple_SET_ITEM(item, 1, PyFloat_FromDouble(p));
    if (PyTuple_GET_ITEM(item, 0) == nullptr || PyTuple_GET_ITEM(item, 1) == nullptr) {
      throw py::error_already_set();
    }
    result->append(owned);
    // The next word starts from an empty buffer; without this it would carry the text of the one
    // before.
    word.clear();
  }
};

py::list words_of_text(TaggerCore& core, const py::object& text) {
  const Input input = take_text(text, core.encoding());
  Output output(core.encoding(), input.as_str);
  py::list result;
  WordCollector collector{&output, &result, {}};
  core.for_each_line(input, [&](const TaggedLine& tagged) {
    // read_words finds the word borders and probabilities and calls back into the collector, which
    // does no more than gather text and build the pairs.
    read_words(tagged.rows, collector);
  });
  return result;
}

py::object format_text(TaggerCore& core, const py::object& text, const std::string& name,
                       double threshold) {
  const OutputFormat format = output_format_from_name(name);
  // "verbose" is a keyword the writer knows, but it is refused here just like an unknown one. The
  // test comes before the text is taken, so a wrong name costs no tagging.
  if (format == OutputFormat::kNone || format == OutputFormat::kVerbose) {
    raise(PyExc_ValueError, "unknown format \"" + name + "\"; known: char, word, error");
  }
  const Input input = take_text(text, core.encoding());
  std::string out;
  core.for_each_line(input, [&](const TaggedLine& tagged) {
    // The writer appends, so `out` grows into the output of all lines in order. It stays in the
    // tagger's encoding and is converted once at the end.
    write_tagged_rows(tagged.rows, format, threshold, &out);
  });
  Output output(core.encoding(), input.as_str);
  return py::reinterpret_steal<py::object>(checked(output.make(out)));
}

// A table's bytes into the file the programs would write.
class OutputFileSink : public ByteOutput {
 public:
  // Does not own the file, which must outlive the sink.
  explicit OutputFileSink(OutputFile* file) : file_(file) {}
  // The ByteOutput interface reports no more than success or failure, so the file's own message is
  // kept here for save_table to pick up.
  bool write(std::string_view bytes) override { return file_->write(bytes, &error_); }
  const std::string& error() const { return error_; }

 private:
  OutputFile* file_;
  std::string error_;
};

// A failure to open a file, as the OSError subclass of its errno.
PyObject* open_error_type(int error_number) {
  switch (error_number) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES: case EPERM: return PyExc_PermissionError;
    case EISDIR: return PyExc_IsADirectoryError;
    default: return PyExc_OSError;
  }
}

// The word list of many texts over one tagger.
class WordListCore {
 public:
  // The sort key and the three bounds are the defaults of the Python report(), which passes its
  // own set on each call. What has to be right from the start is `max_length`, as it decides which
  // candidates are collected at all.
  WordListCore(std::shared_ptr<TaggerCore> tagger, int max_length)
      : tagger_(std::move(tagger)),
        max_length_(max_length),
        words_("likelihood", 1.0, 0.5, 1.0, max_length, false) {
    if (max_length < 1) raise(PyExc_ValueError, "max_length must be at least 1");
  }

  const std::shared_ptr<TaggerCore>& tagger() const { return tagger_; }

  void add(const py::object& text) {
    const Input input = take_text(text, tagger_->encoding());
    tagger_->for_each_line(input, [&](const TaggedLine& tagged) {
      // The GIL is let go before waiting for the mutex, and as locals are destroyed in reverse
      // order the mutex is free again before the GIL is awaited. The other order could lock up:
      // one thread holding the mutex and waiting for the GIL, another in report() holding the GIL
      // and waiting for the mutex.
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      words_.add_rows(tagged.rows);
      // Counted under the same lock as the rows, so a table saved from another thread has a line
      // count that matches its words. If a later line of the text fails, the ones before it stay
      // counted.
      ++lines_;
    });
  }

  // Writes the table as `lumeth-wordlist collect` writes it for the same
  // lines, model and -M.
  void save(const py::object& path_object) {
    // Converted while the GIL is held, because an os.PathLike may run Python code; from here on
    // the path is a plain string.
    const std::string path = file_path(path_object);
    PyObject* failure = nullptr;
    std::string error;
    {
      py::gil_scoped_release nogil;
      // Failure comes back as an exception type plus a message, since save_table runs without the
      // GIL and cannot raise.
      failure = save_table(path, &error);
    }
    if (failure != nullptr) raise(failure, error);
  }

  // Adds the counts of the tables at `paths`: all of them, or none when
  // one cannot be read or belongs to another word list.
  void merge(const py::object& paths_object) {
    // A str is itself iterable, so "ab" would otherwise be read as the two paths "a" and "b";
    // bytes would yield integers.
    if (PyUnicode_Check(paths_object.ptr()) || PyBytes_Check(paths_object.ptr())) {
      throw py::type_error("merge() takes a list of paths, not one path");
    }
    std::vector<std::string> paths;
    for (const py::handle& item : paths_object) {
      // All paths are converted before the first table is opened, so an item that is no path
      // raises with nothing read.
      paths.push_back(file_path(py::reinterpret_borrow<py::object>(item)));
    }
    PyObject* failure = nullptr;
    std::string error;
    {
      py::gil_scoped_release nogil;
      failure = merge_tables(paths, &error);
    }
    if (failure != nullptr) raise(failure, error);
  }

  py::list report(const std::string& sort, double min_freq, double min_prob,
                  double min_likelihood, bool unknown_only, bool as_bytes) {
    // Checked here because the word list itself does not complain about an unknown key: it ranks
    // nothing, which would look like an empty result.
    if (sort != "likelihood" && sort != "prob" && sort != "freq") {
      raise(PyExc_ValueError, "unknown sort \"" + sort + "\"; known: likelihood, prob, freq");
    }
    WordList::ReportOptions options;
    options.sort_key = sort;
    options.min_freq = min_freq;
    options.min_prob = min_prob;
    options.min_likelihood = min_likelihood;
    options.unknown_only = unknown_only;
    // Stays unopened unless `unknown_only` is set. It is passed to report_rows either way, and the
    // option tells whether words are looked up in it.
    DictionaryTrie dictionary;
    if (unknown_only) {
      // The program's dictionary, or the one beside the tagger's dicdir.
      const std::string path = tagger_->dictionary_dir().empty()
                                   ? dictionary_path()
                                   : tagger_->dictionary_dir() + "/tesdic.da";
      std::string error;
      if (!dictionary.open(path, &error)) {
        raise(path_exists(path) ? PyExc_ValueError : PyExc_FileNotFoundError,
              "cannot load the dictionary " + path + ": " + error);
      }
    }
    // The word list does not remember whether add() was given str or bytes, so the caller chooses
    // the result type with `as_bytes`.
    Output output(tagger_->encoding(), !as_bytes);
    py::list result;
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike add() and save(), this keeps the GIL throughout, because the callback builds Python
    // objects for each row.
    words_.report_rows(options, &dictionary, [&](const WordList::ReportRow& row) {
      PyObject* item = checked(PyTuple_New(4));
      py::object owned = py::reinterpret_steal<py::object>(item);
      PyTuple_SET_ITEM(item, 0, output.make(row.word));
      PyTuple_SET_ITEM(item, 1, PyFloat_FromDouble(row.prob));
      PyTuple_SET_ITEM(item, 2, PyFloat_FromDouble(row.freq));
      PyTuple_SET_ITEM(item, 3, PyFloat_FromDouble(row.likelihood));
      if (PyTuple_GET_ITEM(item, 0) == nullptr) throw py::error_already_set();
      result.append(owned);
      return true;
    });
    return result;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_.size();
  }

  uint64_t lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // What a table of this word list records: the tagger's encoding, -M and
  // model, the model fingerprinted once, on first use. Without the GIL.
  const TableOrigin* origin(std::string* error) {
    // Two first uses at the same time would otherwise both fill `origin_`. A separate mutex lets
    // add() go on counting while the model is fingerprinted; it is released on return, before the
    // callers take `mutex_`, so the two are not held together.
    std::lock_guard<std::mutex> lock(origin_mutex_);
    if (!origin_ready_) {
      TableOrigin origin;
      origin.encoding = encoding_name(tagger_->encoding());
      origin.max_length = max_length_;
      // Works on a local copy, so a failed attempt leaves `origin_` untouched and `origin_ready_`
      // false, and the next call tries again.
      if (!fingerprint_model(tagger_->model_path(), &origin, error)) return nullptr;
      origin_ = origin;
      origin_ready_ = true;
    }
    // The pointer can be used after the lock is gone, since `origin_` is not written again once
    // `origin_ready_` is true.
    return &origin_;
  }

  // Without the GIL: the exception type of a failure, with its message in
  // `error`, or null.
  PyObject* save_table(const std::string& path, std::string* error) {
    const TableOrigin* own = origin(error);
    if (own == nullptr) return PyExc_OSError;
    // Held until the table is committed, so the words and the line count written belong to the
    // same moment; add() on another thread waits meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    OutputFile file;
    // Cleared so that a failed open which sets no errno gives a plain OSError and not the type of
    // some older failure.
    errno = 0;
    if (!file.open(path, error)) return open_error_type(errno);
    OutputFileSink sink(&file);
    PartialTableWriter writer(*own, &sink);
    if (!write_sorted(words_, &writer) || !writer.finish(lines_)) {
      *error = !sink.error().empty() ? sink.error() : writer.error();
      return PyExc_OSError;
    }
    // Reached only when every record and the closing line count were written; the failures above
    // return without committing.
    if (!file.commit(error)) return PyExc_OSError;
    return nullptr;
  }

  PyObject* merge_tables(const std::vector<std::string>& paths, std::string* error) {
    // Taken first: without this word list's own origin there is nothing to compare the tables
    // with, and no table is opened.
    const TableOrigin* own = origin(error);
    if (own == nullptr) return PyExc_OSError;
    struct Close {
      void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // Declared before the readers, which use them until they go.
    std::vector<std::unique_ptr<std::FILE, Close>> files;
    std::vector<std::unique_ptr<PartialTableReader>> readers;
    std::vector<PartialTableReader*> tables;
    for (const std::string& path : paths) {
      // Every path is a file: "-" is no standard input here.
      files.emplace_back(std::fopen(path.c_str(), "rb"));
      if (files.back() == nullptr) {
        // Saved at once, because building the message may change errno before the exception type
        // is chosen.
        const int error_number = errno;
        *error = "cannot open the table " + path + ": " + std::strerror(error_number);
        return open_error_type(error_number);
      }
      readers.push_back(std::make_unique<PartialTableReader>());
      if (!readers.back()->open_stream(files.back().get(), path, error)) {
        return PyExc_ValueError;
      }
      tables.push_back(readers.back().get());
      // An empty string means that encoding, maximum length and model agree. Otherwise it says
      // what differs, and the merge stops before any count is read.
      const std::string why = origin_mismatch(*own, "the word list", tables.back()->origin(),
                                              path);
      if (!why.empty()) {
        *error = "cannot merge: " + why;
        return PyExc_ValueError;
      }
    }
    // The tables are summed in the order given, as lumeth-wordlist sums
    // them, into a word list of their own; only once every one has been read
    // whole and found sound do their counts join this one.
    WordList merged("likelihood", 1.0, 0.5, 1.0, max_length_, false);
    TableMerger merger(tables);
    TableRecord record;
    while (merger.next(&record)) merged.add_counts(record.word, record.freq, record.likelihood);
    // next() returns false at the end of the tables and on a failure alike, so the error text has
    // to be tested before the sums may be used.
    if (!merger.error().empty()) {
      *error = merger.error();
      return PyExc_ValueError;
    }
    // Locked only now, so add() on other threads is not held up while the tables are read. Nothing
    // after this point returns an error, which is what makes the merge all or nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    const CandidateTable& table = merged.table();
    for (uint32_t i = 0; i < table.size(); ++i) {
      const CandidateTable::Entry& entry = table.entry(i);
      words_.add_counts(table.key(entry), entry.freq, entry.likelihood);
    }
    // Goes with the counts under the same lock; a later save() then records the merged lines
    // together with its own.
    lines_ += merger.lines();
    return nullptr;
  }

  std::shared_ptr<TaggerCore> tagger_;
  // Fixed at construction; it is recorded in saved tables and also limits the temporary list that
  // merge_tables sums into.
  int max_length_;
  // Guards `words_` and `lines_`, which change together.
  std::mutex mutex_;
  WordList words_;
  uint64_t lines_ = 0;
  std::mutex origin_mutex_;
  TableOrigin origin_;
  bool origin_ready_ = false;
};

}  // namespace
}  // namespace lumeth

PYBIND11_MODULE(_lumeth, m) {
  using lumeth::TaggerCore;
  using lumeth::WordListCore;
  // The docstrings give each signature in Python's terms.
  py::options options;
  options.disable_function_signatures();
  m.doc() =
      "Japanese word segmentation by a character-based CRF over MeCab: the "
      "lumeth program's tagger and word list for Python.";

  // Held by shared_ptr because a WordList shares its Tagger: the tagger lives on after Python
  // drops its own reference, and the `tagger` property can hand it out again. The functions bound
  // as methods take the core as their first parameter, which pybind11 fills with self.
  py::class_<TaggerCore, std::shared_ptr<TaggerCore>>(m, "Tagger", R"doc(
Tags text with a segmentation model, as the lumeth program does.

Tagger(model=None, encoding="utf8", dicdir=None)

model     the model file; None takes the per-user setting "model" in
          lumeth.conf, as the program does without -m.
encoding  "utf8", "sjis" or "euc": the encoding of bytes input, of the
          model's features and of bytes results. str input is always
          Unicode and gives str results.
dicdir    the analyser's dictionary directory; None takes the per-user
          setting "grammar", else the installed IPADIC.

Text is cut into lines as the program reads them ("\n", "\r\n"); each line
is tagged on its own. One Tagger may be used from several threads at once:
the GIL is released while a line is analysed and tagged.

Raises FileNotFoundError for a missing model or dictionary, ValueError for a
model that cannot be read or used, RuntimeError when the analyser cannot
start.)doc")
      .def(py::init<std::optional<std::string>, const std::string&,
                    std::optional<std::string>>(),
           py::arg("model") = py::none(), py::arg("encoding") = "utf8",
           py::arg("dicdir") = py::none())
      .def("tag", &lumeth::tag_text, py::arg("text"), R"doc(
tag(text) -> list of (character, label, probability)

Every character of the text with its label ("B": a word begins here, "I":
the word goes on) and the probability of that label, as `lumeth -f char`
prints them. For the two-label models P(B) is probability for "B" and
1 - probability for "I". Characters are str for str text, bytes for bytes.)doc")
      .def("words", &lumeth::words_of_text, py::arg("text"), R"doc(
words(text) -> list of (word, probability)

The words of the text with the probability that `lumeth -f word` prints
after each: the product of its characters' label probabilities. The empty
words that format prints for empty lines are left out.)doc")
      .def("format", &lumeth::format_text, py::arg("text"),
           py::arg("format") = "char", py::arg("threshold") = lumeth::kDefaultThreshold,
           R"doc(
format(text, format="char", threshold=0.6) -> str or bytes

Exactly what `lumeth -f FORMAT -e THRESHOLD` prints for the text's lines:
format "char", "word" or "error".)doc")
      .def_property_readonly("model", &TaggerCore::model_path,
                             "The model file in use.")
      .def_property_readonly(
          "encoding",
          [](const TaggerCore& core) { return lumeth::encoding_name(core.encoding()); },
          "The tagger's encoding: \"utf8\", \"sjis\" or \"euc\".")
      .def("__repr__", [](const TaggerCore& core) {
        // Python's own repr quotes and escapes the path, so quotes or backslashes in it still
        // print as a valid literal.
        return "lumeth.Tagger(model=" + py::repr(py::str(core.model_path())).cast<std::string>() +
               ", encoding='" + lumeth::encoding_name(core.encoding()) + "')";
      });

  py::class_<WordListCore>(m, "WordList", R"doc(
Collects candidate words over many texts and ranks them, as
`lumeth -f wordlist` does over the lines of one input.

WordList(max_length=5, tagger=None, model=None, encoding="utf8", dicdir=None)

max_length  the longest candidate, in characters (-M).
tagger      the Tagger to tag with; None makes one from model, encoding and
            dicdir (see Tagger).

Texts are counted in the order add() is called; call it from one thread at a
time for sums that do not depend on timing.)doc")
      .def(py::init([](int max_length, std::shared_ptr<TaggerCore> tagger,
                       std::optional<std::string> model, const std::string& encoding,
                       std::optional<std::string> dicdir) {
             // pybind11 passes None as a null pointer. When a tagger is given, `model`, `encoding`
             // and `dicdir` are not looked at; when it is not, errors in making one leave this
             // constructor as the exceptions Tagger raises.
             if (tagger == nullptr) {
               tagger = std::make_shared<TaggerCore>(std::move(model), encoding,
                                                     std::move(dicdir));
             }
             return std::make_unique<WordListCore>(std::move(tagger), max_length);
           }),
           py::arg("max_length") = 5, py::kw_only(), py::arg("tagger") = py::none(),
           py::arg("model") = py::none(), py::arg("encoding") = "utf8",
           py::arg("dicdir") = py::none())
      .def("add", &WordListCore::add, py::arg("text"), R"doc(
add(text)

Tags every line of the text and counts its candidate words.)doc")
      .def("report", &WordListCore::report, py::kw_only(),
           py::arg("sort") = "likelihood", py::arg("min_freq") = 1.0,
           py::arg("min_prob") = 0.5, py::arg("min_likelihood") = 1.0,
           py::arg("unknown_only") = false, py::arg("as_bytes") = false, R"doc(
report(sort="likelihood", min_freq=1, min_prob=0.5, min_likelihood=1,
       unknown_only=False, as_bytes=False) -> list of (word, prob, freq, likelihood)

The rows `lumeth -f wordlist -s SORT -F MIN_FREQ -P MIN_PROB -L MIN_LIKELIHOOD`
prints, as numbers, best first: every word whose three figures all exceed
their bounds. sort is "likelihood", "prob" or "freq". unknown_only keeps the
words the word list dictionary (tesdic.da in the dictionary directory) does
not hold. Words are str, or bytes in the tagger's encoding with as_bytes.)doc")
      .def("save", &WordListCore::save, py::arg("path"), R"doc(
save(path)

Writes the word list's counts as a partial table: the same bytes
`lumeth-wordlist collect -i ENCODING -M MAX_LENGTH -m MODEL -o PATH` writes
for the lines given to add() (and the tables merged), in one go: PATH is
replaced whole or left as it was. `lumeth-wordlist merge` and `report`, and
merge() here, read it.

Raises OSError (FileNotFoundError, PermissionError, ...) when the file
cannot be written.)doc")
      .def("merge", &WordListCore::merge, py::arg("paths"), R"doc(
merge(paths)

Adds the counts of the partial tables at paths (from save() or
`lumeth-wordlist collect` and `merge`), summed in the order given, to the
word list's own. A fresh WordList then reports what
`lumeth-wordlist report PATHS...` prints. Every table must have been
collected from text of the tagger's encoding, with this max_length and the
tagger's model.

All or nothing: raises FileNotFoundError for a missing table, ValueError
with the reader's message for a corrupt or truncated table or one collected
otherwise (encoding, max_length, model), and the word list is then left as
it was.)doc")
      .def_property_readonly("lines", &WordListCore::lines,
                             "The lines counted: those given to add() and those of the merged tables.")
      .def_property_readonly("tagger", &WordListCore::tagger, "The Tagger in use.")
      .def("__len__", &WordListCore::size, "The number of distinct candidate words.");
}
