// The CRF model reader on any file, binary or text, through createTagger as
// the program calls it, then a parse of a few sentences. Input: the model
// file's bytes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crf/crfpp.h"
#include "crf/lookup_cache.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

// Rows have at most this many columns; a model that needs more must refuse
// them.
constexpr size_t kMaxColumns = 8;


// Removes a cache file and its two directories.
struct CacheCleanup {
  std::string file;
  std::string directory;
  ~CacheCleanup() {
    std::remove(file.c_str());
    std::remove((directory + "/lumeth").c_str());
  }
};

// Every number a -v3 result prints is a finite probability: the one after
// the last "/" of each row, and those of the "# " lines. Labels may hold
// anything but the number never holds a "/".
bool probabilities_are_finite(const char* result) {
  std::string_view text(result);
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    std::string_view number;
    if (line.substr(0, 2) == "# ") {
      number = line.substr(line.rfind(' ') + 1);
    } else {
      const size_t slash = line.rfind('/');
      if (slash == std::string_view::npos) return false;
      number = line.substr(slash + 1);
    }
    const std::string copy(number);
    char* stop = nullptr;
    const double value = std::strtod(copy.c_str(), &stop);
    if (copy.empty() || *stop != '\0' || !std::isfinite(value)) return false;
  }
  return true;
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth::fuzz;
  static const ScratchFile model_file("crf_model_fuzzer.model");
  // Lookup caches of the models go to a scratch directory, never to the
  // home directory; each model is then read back from its cache.
  static const ScratchFile cache_dir("crf_model_fuzzer.cache");
  static const bool cache_set =
      setenv("XDG_CACHE_HOME", cache_dir.path().c_str(), 1) == 0;
  expect(cache_set, "the cache directory is set");
  expect(model_file.write(as_text(data, size)), "the scratch file is written");
  // The one cache file (the model's path never changes), removed at exit
  // before the directory.
  static const CacheCleanup cleanup{
      lumeth::lookup_cache_path(cache_dir.path() + "/lumeth", model_file.path()),
      cache_dir.path()};

  std::string path = model_file.path();
  char program[] = "CRFPP", model_flag[] = "-m", verbose[] = "-v3";
  char* args[] = {program, model_flag, path.data(), verbose};
  CRFPP::Tagger* tagger = CRFPP::createTagger(4, args);
  if (tagger == nullptr) {
    expect(*CRFPP::getTaggerError() != '\0', "a refused model says why");
    return 0;
  }
  const size_t xsize = tagger->xsize();
  expect(tagger->ysize() > 0, "a loaded model has labels");
  const std::string text = sentences(std::min(std::max<size_t>(xsize, 1), kMaxColumns));
  const char* result = tagger->parse(text.c_str());
  if (xsize > kMaxColumns) {
    expect(result == nullptr && *tagger->what() != '\0',
           "rows with too few columns are refused");
  } else {
    // Finite weights (the reader refuses others) may still overflow a sum.
    const bool overflow = result == nullptr && std::strstr(tagger->what(), "overflow");
    expect(result != nullptr || overflow, "rows with enough columns are tagged");
    if (result != nullptr) {
      expect(probabilities_are_finite(result), "every probability is a finite number");
      // The same model again, now from the lookup cache if one was kept.
      const std::string first(result, tagger->result_length());
      CRFPP::Tagger* again = CRFPP::createTagger(4, args);
      expect(again != nullptr, "a model loads twice");
      const char* second = again->parse(text.c_str());
      expect(second != nullptr &&
                 std::string(second, again->result_length()) == first,
             "the cached model tags as the model");
      delete again;
    }
    tagger->set_nbest(2);
    tagger->set_vlevel(1);
    result = tagger->parse(text.c_str());
    expect(result != nullptr || overflow, "two best paths are tagged");
    if (result != nullptr) {
      expect(probabilities_are_finite(result), "every n-best probability is a finite number");
    }
  }
  delete tagger;
  return 0;
}
