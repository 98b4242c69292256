// Analyser throughput against MeCab's own parse of the same corpus lines.
#include <benchmark/benchmark.h>
#include <mecab.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "features/char_split.h"
#include "tessra/analyser.h"

namespace lumeth {
namespace {

const char kEucDictionary[] = "/var/lib/mecab/dic/ipadic";

struct Corpus {
  std::vector<std::string> lines;
  size_t bytes = 0;
  size_t characters = 0;
};

const Corpus& corpus(Encoding encoding) {
  static std::map<Encoding, Corpus> loaded;
  auto found = loaded.find(encoding);
  if (found != loaded.end()) return found->second;
  Corpus& c = loaded[encoding];
  const std::string path = std::string(LUMETH_SHARED_DIR) + "/corpus/dev." +
                           (encoding == Encoding::kSjis ? "sjis" : "euc") +
                           ".txt";
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    c.bytes += line.size();
    for (size_t pos = 0; pos < line.size();) {
      pos += char_length(line, pos, encoding);
      ++c.characters;
    }
    c.lines.push_back(std::move(line));
  }
  return c;
}

void set_rates(benchmark::State& state, const Corpus& c) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() *
                                               c.characters));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// MeCab alone on the EUC-JP lines: set the line, parse, then either walk
// the nodes (range(0) == 0) or also write MeCab's own output text, as its
// command does (range(0) == 1).
void BM_MeCabParse(benchmark::State& state) {
  const Corpus& c = corpus(Encoding::kEuc);
  std::string args = std::string("-r /dev/null -d ") + kEucDictionary;
  std::unique_ptr<MeCab::Model> model(MeCab::createModel(args.c_str()));
  if (c.lines.empty() || !model) {
    state.SkipWithError("no corpus or no EUC-JP IPADIC");
    return;
  }
  const bool write = state.range(0) == 1;
  state.SetLabel(write ? "with MeCab's output" : "nodes only");
  std::unique_ptr<MeCab::Tagger> tagger(model->createTagger());
  std::unique_ptr<MeCab::Lattice> lattice(model->createLattice());
  for (auto _ : state) {
    size_t count = 0;
    for (const std::string& line : c.lines) {
      lattice->set_sentence(line.data(), line.size());
      tagger->parse(lattice.get());
      if (write) {
        count += std::char_traits<char>::length(lattice->toString());
        continue;
      }
      for (const MeCab::Node* node = lattice->bos_node(); node != nullptr;
           node = node->next) {
        ++count;
      }
    }
    benchmark::DoNotOptimize(count);
  }
  set_rates(state, c);
}
BENCHMARK(BM_MeCabParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The analyser in the pipeline's format; range(0) is the input encoding.
// EUC-JP input goes to the EUC-JP dictionary directly, Shift-JIS input is
// converted character by character.
void BM_Analyse(benchmark::State& state) {
  const auto encoding = static_cast<Encoding>(state.range(0));
  const Corpus& c = corpus(encoding);
  AnalyserOptions options;
  options.input_encoding = encoding;
  options.rc_path = "";
  std::string error;
  std::unique_ptr<Analyser> analyser = Analyser::create(options, &error);
  if (c.lines.empty() || !analyser) {
    state.SkipWithError(("cannot start: " + error).c_str());
    return;
  }
  state.SetLabel(encoding == Encoding::kEuc ? "euc input, direct"
                                            : "sjis input, converted");
  for (auto _ : state) {
    size_t out = 0;
    for (const std::string& line : c.lines) {
      out += analyser->analyse(line).size();
    }
    benchmark::DoNotOptimize(out);
  }
  set_rates(state, c);
}
BENCHMARK(BM_Analyse)
    ->Arg(static_cast<int>(Encoding::kEuc))
    ->Arg(static_cast<int>(Encoding::kSjis))
    ->Unit(benchmark::kMillisecond);

// Prints, after the usual table, each run's characters per second as a
// share of MeCab's own.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") {
        continue;
      }
      rates_.emplace_back(run.benchmark_name() + " " + run.report_label,
                          rate->second.value);
    }
  }
  // The share is of MeCab's parse without output.
  void Finalize() override {
    ConsoleReporter::Finalize();
    double mecab = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_MeCabParse/0", 0) == 0) mecab = rate;
    }
    for (const auto& [name, rate] : rates_) {
      std::printf("%-45s %10.0f characters/s", name.c_str(), rate);
      if (mecab > 0) std::printf("  %.2f of MeCab's own", rate / mecab);
      std::printf("\n");
    }
  }

 private:
  std::vector<std::pair<std::string, double>> rates_;
};

}  // namespace
}  // namespace lumeth

int main(int argc, char** argv) {
  // The installed IPADIC, whatever the user's settings say.
  setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lumeth::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
