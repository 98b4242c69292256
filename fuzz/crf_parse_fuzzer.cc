// The CRF tagger's parse of any text with real models: the shared fixture
// (one feature column) and the end-to-end Shift-JIS model (four). Input: a
// settings byte (bit 0 the model, bits 1-2 the verbose level, bits 3-4 the
// number of best paths, bit 5 a cost factor of 2), then the text.
#include <memory>
#include <string>

#include "crf/crfpp.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

std::unique_ptr<CRFPP::Tagger> load(const std::string& path) {
  std::string model = path;
  char program[] = "CRFPP", model_flag[] = "-m", verbose[] = "-v3";
  char* args[] = {program, model_flag, model.data(), verbose};
  std::unique_ptr<CRFPP::Tagger> tagger(CRFPP::createTagger(4, args));
  if (tagger == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(),
                 CRFPP::getTaggerError());
    std::abort();
  }
  return tagger;
}

std::unique_ptr<CRFPP::Tagger> taggers[2];

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace lumeth::fuzz;
  const std::string shared = LUMETH_SHARED_DIR;
  taggers[0] = load(shared + "/crf/fixtures/model");
  taggers[1] = load(shared + "/e2e/model.sjis");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const unsigned char settings = take_byte(&text);
  CRFPP::Tagger* tagger = taggers[settings & 1].get();
  tagger->set_vlevel((settings >> 1) & 3);
  tagger->set_nbest((settings >> 3) & 3);
  tagger->set_cost_factor((settings >> 5) & 1 ? 2.0 : 1.0);

  const char* result = tagger->parse(text.data(), text.size());
  if (result == nullptr) {
    expect(*tagger->what() != '\0', "a refused text says why");
    return 0;
  }
  // A text without NUL bytes gives a whole result, and reads the same as a
  // C string.
  if (text.find('\0') == std::string_view::npos) {
    const std::string tagged = result;
    expect(!tagged.empty() && tagged.back() == '\n',
           "the tagged text ends with a line end");
    const std::string terminated(text);
    const char* again = tagger->parse(terminated.c_str());
    expect(again != nullptr && tagged == again,
           "the same text tags the same way");
  }
  return 0;
}
