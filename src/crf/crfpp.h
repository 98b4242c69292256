// The CRF tagger's library interface: create a tagger from command-line
// style options, hand it rows as text, get the tagged text back.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace lumeth {
class SentenceTagger;
class TaggingModel;
}  // namespace lumeth

namespace CRFPP {

class Tagger;

// A loaded model that several taggers (for instance one per thread) share.
class Model {
 public:
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // A new tagger on this model with the options the model was created with.
  // The caller deletes it; it may outlive the Model.
  Tagger* createTagger() const;
  // The templates, unigram then bigram, each followed by "\n".
  const char* getTemplate() const;
  // Feature columns a row must have.
  size_t xsize() const;
  // Some of the model's feature strings that hold bytes beyond ASCII, for
  // telling the text encoding the model was made for.
  const std::vector<std::string>& textSample() const;

 private:
  friend Model* createModel(int argc, char** argv);
  friend Model* createModel(const char* args);
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Labels rows with a model. A tagger is not thread-safe; use one per thread
// (clone() or Model::createTagger()), all sharing the model read-only.
class Tagger {
 public:
  ~Tagger();
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  // Tags every sentence of `text` and returns the tagged text, which stays
  // owned by the tagger and valid until its next call. Sentences end at an
  // empty line or a line starting with a space or a tab; each gets its own
  // result, in order. A text without rows gives "\n" ("# 1.000000\n\n" from
  // -v1 on). Returns null when a row has fewer columns than xsize(); what()
  // then says which.
  const char* parse(const char* text);
  // The same on the first `length` bytes of `text`.
  const char* parse(const char* text, size_t length);
  // The length of the text the last parse returned: a NUL byte of the
  // input passes through into it, so it may hold NUL bytes. 0 after a
  // failed parse.
  size_t result_length() const;
  // The last error of this tagger; "" when there was none.
  const char* what() const;

  // Feature columns each row needs, and the labels.
  size_t xsize() const;
  size_t ysize() const;
  const char* yname(size_t label) const;
  // As Model::textSample().
  const std::vector<std::string>& textSample() const;

  unsigned int vlevel() const;
  void set_vlevel(unsigned int level);
  size_t nbest() const;
  void set_nbest(size_t count);
  double cost_factor() const;
  // Ignored unless 0 < `cost` <= kMaxCostFactor (1e6).
  void set_cost_factor(double cost);

  // A new tagger with the same model (shared, not copied) and options.
  Tagger* clone() const;

 private:
  friend class Model;
  friend Tagger* createTagger(int argc, char** argv);
  struct Impl;
  explicit Tagger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates a tagger from options as the command line gives them: argv[0] is
// the program name; -m/--model FILE, -v/--verbose INT, -n/--nbest INT,
// -c/--cost-factor FLOAT, -o/--output FILE (ignored), -h/--help,
// --version. Words that are not options are ignored. Returns null on
// failure, with the reason in getTaggerError(); for --help and --version
// the reason is the help or version text.
Tagger* createTagger(int argc, char** argv);
// The same with the options in one string, split at white space.
Tagger* createTagger(const char* args);

// Loads a model once for several taggers; options as for createTagger.
Model* createModel(int argc, char** argv);
Model* createModel(const char* args);

// The reason the last createTagger or createModel on this thread failed;
// "" when none has failed.
const char* getTaggerError();
const char* getLastError();

}  // namespace CRFPP
