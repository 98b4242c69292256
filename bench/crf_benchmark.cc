// Tagging speed of the CRF engine on the end-to-end rows: one parse call per
// input line, as the program makes them (-v3, as the program asks, and -v0),
// with the end-to-end model and with the default model; the same through
// whole feature-string lookups, the plain way the split lookups replace; and
// model loading.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crf/crfpp.h"
#include "crf/model_reader.h"
#include "crf/sentence_tagger.h"

namespace {

const std::string kE2e = std::string(LUMETH_SHARED_DIR) + "/e2e/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows file cut into the texts of single parse calls (one per line of
// the original text, each ending with its blank line), and the row count.
struct Input {
  std::vector<std::string> calls;
  size_t rows = 0;
};

const Input& dev_input() {
  static const Input input = [] {
    Input result;
    std::string text = read_file(kE2e + "dev.sjis.rows");
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find("\n\n", begin);
      end = end == std::string::npos ? text.size() : end + 2;
      std::string call = text.substr(begin, end - begin);
      for (size_t i = 0; i + 1 < call.size(); ++i) {
        if (call[i] == '\n' && call[i + 1] != '\n') ++result.rows;
      }
      ++result.rows;  // the call's first row
      result.calls.push_back(std::move(call));
      begin = end;
    }
    return result;
  }();
  return input;
}

void tag_dev(benchmark::State& state, const char* verbose) {
  const Input& input = dev_input();
  std::string model = kE2e + "model.sjis";
  const char* argv[] = {"CRFPP", "-m", model.c_str(), verbose};
  std::unique_ptr<CRFPP::Tagger> tagger(
      CRFPP::createTagger(4, const_cast<char**>(argv)));
  if (!tagger) {
    state.SkipWithError(CRFPP::getTaggerError());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& call : input.calls) {
      const char* result = tagger->parse(call.c_str());
      benchmark::DoNotOptimize(result);
      bytes += call.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(input.rows),
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(input.calls.size()),
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseDevV3(benchmark::State& state) { tag_dev(state, "-v3"); }
BENCHMARK(BM_ParseDevV3)->Unit(benchmark::kMillisecond);

void BM_ParseDevV0(benchmark::State& state) { tag_dev(state, "-v0"); }
BENCHMARK(BM_ParseDevV0)->Unit(benchmark::kMillisecond);

// Tags the calls with `model` at -v3 through SentenceTagger, as
// CRFPP::Tagger::parse does.
void tag_calls(benchmark::State& state,
               const std::shared_ptr<const lumeth::TaggingModel>& model) {
  const Input& input = dev_input();
  lumeth::TaggerSettings settings;
  settings.verbose = 3;
  lumeth::SentenceTagger tagger(model, settings);
  std::string out;
  std::string error;
  for (auto _ : state) {
    for (const std::string& call : input.calls) {
      if (!tagger.tag_text(call, &out, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(input.rows),
                         benchmark::Counter::kIsIterationInvariantRate);
}

std::shared_ptr<const lumeth::TaggingModel> build_model(
    const std::string& path, bool split_features, std::string* error) {
  lumeth::Model model;
  if (!lumeth::read_model_file(path, &model, error)) return nullptr;
  return lumeth::TaggingModel::build(model, error, split_features);
}

// Arg 0: whole feature strings; 1: split lookups.
void BM_ParseDevV3Lookups(benchmark::State& state) {
  std::string error;
  auto model = build_model(kE2e + "model.sjis", state.range(0) != 0, &error);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.SetLabel(state.range(0) ? "split lookups" : "whole strings");
  tag_calls(state, model);
}
BENCHMARK(BM_ParseDevV3Lookups)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same rows with the shipped default model (larger, more templates);
// skipped while it has not been trained.
void BM_ParseDevV3DefaultModel(benchmark::State& state) {
  std::string error;
  auto model = build_model(
      std::string(LUMETH_SOURCE_DIR) + "/models/default.sjis.model",
      state.range(0) != 0, &error);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.SetLabel(state.range(0) ? "split lookups" : "whole strings");
  tag_calls(state, model);
}
BENCHMARK(BM_ParseDevV3DefaultModel)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_LoadModel(benchmark::State& state) {
  const std::string path =
      kE2e + (state.range(0) ? "model.sjis.txt" : "model.sjis");
  for (auto _ : state) {
    std::string error;
    auto model = lumeth::TaggingModel::load(path, &error);
    if (!model) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(model);
  }
  state.SetLabel(state.range(0) ? "text model" : "binary model");
}
BENCHMARK(BM_LoadModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
