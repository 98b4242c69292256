/*
 * Puts a pointer-returning interface over lumeth::TaggingModel and lumeth::SentenceTagger. The
 * string forms of createTagger and createModel split their text into an argv and call the
 * argc/argv forms, which parse the options and load the model through load(). The model is held by
 * shared_ptr to const, so taggers share it and it lives until its last holder goes, while each
 * tagger has its own copy of the settings. Errors go two ways: creation failures into a per-thread
 * string, parse failures into the tagger itself.
 */
#include "crf/crfpp.h"

#include <vector>

#include "crf/sentence_tagger.h"
#include "crf/tagger_options.h"

namespace CRFPP {
namespace {

// One string per thread, so a failure on one thread cannot overwrite another's message.
// getTaggerError() hands out a pointer into it, which the next create call on the same thread may
// invalidate.
thread_local std::string last_error;

void set_error(std::string message) { last_error = std::move(message); }

// Splits `args` at white space into words; argv[0] is the program name.
struct ArgumentWords {
  // Null acts as an empty string and leaves just the program name. There is no quoting, so a path
  // with a space in it becomes two words.
  explicit ArgumentWords(const char* args) {
    words.emplace_back("CRFPP");
    std::string word;
    // The loop has no end condition because the terminating zero must first act as a separator and
    // push the last word.
    for (const char* p = args ? args : "";; ++p) {
      char c = *p;
      if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        word.clear();
        if (c == '\0') break;
      } else {
        word.push_back(c);
      }
    }
    // Pointers are taken only after the last word is in: growing the vector moves its strings,
    // which can leave earlier pointers dangling.
    for (std::string& w : words) pointers.push_back(&w[0]);
    // The closing null follows the argv convention and is not counted by argc().
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }

  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// Reads options and loads the model they name; null with last_error set on
// any failure.
std::shared_ptr<const lumeth::TaggingModel> load(
    int argc, char** argv, lumeth::TaggerOptions* options) {
  // Cleared first, so that after a success the error reads "" even if an earlier call failed.
  set_error("");
  std::string error;
  if (!lumeth::parse_tagger_options(argc, argv, options, &error)) {
    set_error(std::move(error));
    return nullptr;
  }
  const char* program = argc > 0 && argv[0] ? argv[0] : "CRFPP";
  // Help and version come before the model check, so they work without -m. Their text travels as
  // the error, and the caller gets null.
  if (options->help) {
    set_error(lumeth::tagger_usage(program));
    return nullptr;
  }
  if (options->version) {
    set_error(lumeth::tagger_version(program));
    return nullptr;
  }
  if (options->model_path.empty()) {
    set_error("no model file given (use -m FILE)");
    return nullptr;
  }
  auto model = lumeth::TaggingModel::load(options->model_path, &error);
  if (!model) set_error(std::move(error));
  return model;
}

}  // namespace

// parse() returns pointers into result, and what() into error, so both strings must live as long
// as the tagger.
struct Tagger::Impl {
  Impl(std::shared_ptr<const lumeth::TaggingModel> model,
       const lumeth::TaggerSettings& settings)
      : tagger(std::move(model), settings) {}
  lumeth::SentenceTagger tagger;
  std::string result;
  std::string error;
};

struct Model::Impl {
  std::shared_ptr<const lumeth::TaggingModel> model;
  lumeth::TaggerSettings settings;
};

Tagger::Tagger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tagger::~Tagger() = default;

const char* Tagger::parse(const char* text) {
  if (text == nullptr) {
    impl_->error = "no text given";
    return nullptr;
  }
  // This form stops at the first zero byte; text that contains one needs the form with a length.
  return parse(text, std::char_traits<char>::length(text));
}

const char* Tagger::parse(const char* text, size_t length) {
  // Cleared on entry, so what() speaks of the latest call only.
  impl_->error.clear();
  if (text == nullptr && length > 0) {
    impl_->error = "no text given";
    return nullptr;
  }
  // Null gets this far only with length 0, and then stands for an empty text.
  std::string_view input(text ? text : "", length);
  if (!impl_->tagger.tag_text(input, &impl_->result, &impl_->error)) {
    return nullptr;
  }
  return impl_->result.c_str();
}

size_t Tagger::result_length() const { return impl_->result.size(); }

const char* Tagger::what() const { return impl_->error.c_str(); }

size_t Tagger::xsize() const { return impl_->tagger.model().xsize(); }
size_t Tagger::ysize() const { return impl_->tagger.model().label_count(); }
const std::vector<std::string>& Tagger::textSample() const {
  return impl_->tagger.model().text_sample();
}
const char* Tagger::yname(size_t label) const {
  if (label >= ysize()) return nullptr;
  return impl_->tagger.model().label(label).c_str();
}

unsigned int Tagger::vlevel() const {
  int level = impl_->tagger.settings().verbose;
  // A negative level is reported as 0, since the cast would turn it into a huge number.
  return level < 0 ? 0 : static_cast<unsigned int>(level);
}
void Tagger::set_vlevel(unsigned int level) {
  lumeth::TaggerSettings settings = impl_->tagger.settings();
  // The cap keeps the value within the range of int.
  settings.verbose = level > 1000 ? 1000 : static_cast<int>(level);
  impl_->tagger.set_settings(settings);
}
size_t Tagger::nbest() const { return impl_->tagger.settings().nbest; }
void Tagger::set_nbest(size_t count) {
  lumeth::TaggerSettings settings = impl_->tagger.settings();
  settings.nbest = count;
  impl_->tagger.set_settings(settings);
}
double Tagger::cost_factor() const {
  return impl_->tagger.settings().cost_factor;
}
void Tagger::set_cost_factor(double cost) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // too.
  if (!(cost > 0.0) || cost > lumeth::kMaxCostFactor) return;
  lumeth::TaggerSettings settings = impl_->tagger.settings();
  settings.cost_factor = cost;
  impl_->tagger.set_settings(settings);
}

// The copy takes the current settings, including changes made since creation, but starts with
// empty result and error strings. The caller owns it.
Tagger* Tagger::clone() const {
  return new Tagger(std::make_unique<Impl>(impl_->tagger.shared_model(),
                                           impl_->tagger.settings()));
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

Tagger* Model::createTagger() const {
  return new Tagger(
      std::make_unique<Tagger::Impl>(impl_->model, impl_->settings));
}

const char* Model::getTemplate() const {
  return impl_->model->template_text().c_str();
}

size_t Model::xsize() const { return impl_->model->xsize(); }

const std::vector<std::string>& Model::textSample() const {
  return impl_->model->text_sample();
}

Tagger* createTagger(int argc, char** argv) {
  lumeth::TaggerOptions options;
  auto model = load(argc, argv, &options);
  if (!model) return nullptr;
  return new Tagger(
      std::make_unique<Tagger::Impl>(std::move(model), options.settings));
}

Tagger* createTagger(const char* args) {
  // The argv points into this object, which therefore has to live until the inner call returns.
  ArgumentWords words(args);
  return createTagger(words.argc(), words.argv());
}

Model* createModel(int argc, char** argv) {
  lumeth::TaggerOptions options;
  auto model = load(argc, argv, &options);
  if (!model) return nullptr;
  auto impl = std::make_unique<Model::Impl>();
  impl->model = std::move(model);
  impl->settings = options.settings;
  return new Model(std::move(impl));
}

Model* createModel(const char* args) {
  ArgumentWords words(args);
  return createModel(words.argc(), words.argv());
}

const char* getTaggerError() { return last_error.c_str(); }
const char* getLastError() { return last_error.c_str(); }

}  // namespace CRFPP
