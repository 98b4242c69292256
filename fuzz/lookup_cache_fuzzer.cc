// The lookup cache reader on any bytes: the input is a cache file whose
// header's body size and checksum are made to fit, so that damaged tables
// and plans reach the checks instead of stopping at the checksum. A cache
// that is accepted must then tag rows without reading out of bounds.
#include <string>

#include "crf/lookup_cache.h"
#include "crf/sentence_tagger.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

constexpr size_t kMaxColumns = 8;


}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string file(as_text(data, size));
  // Half of the inputs keep their own header, so that the checksum and
  // size checks are fuzzed too.
  if (size > 0 && data[size - 1] % 2 == 0) seal_lookup_cache(&file);
  std::string error;
  auto model = read_lookup_cache(file, nullptr, &error);
  if (model == nullptr) {
    expect(!error.empty(), "a refused cache says why");
    return 0;
  }
  expect(model->label_count() > 0, "a read cache has labels");
  if (model->xsize() > kMaxColumns) return 0;
  TaggerSettings settings;
  settings.verbose = 2;
  SentenceTagger tagger(model, settings);
  std::string out;
  const std::string rows = sentences(std::max<size_t>(model->xsize(), 1));
  // The cache is read as its checksum vouches for it, weights in place: a
  // forged one may hold weights whose sums overflow, and the tagger must
  // then say so rather than print numbers.
  const auto tagged = [&](const char* what) {
    if (tagger.tag_text(rows, &out, &error)) return;
    expect(error.find("the sentence's scores overflow") != std::string::npos, what);
  };
  tagged("rows with enough columns are tagged");
  settings.nbest = 2;
  tagger.set_settings(settings);
  tagged("two best paths are tagged");
  return 0;
}
