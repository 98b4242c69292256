// The line station of lumeth (analyser, feature rows, tagger) run over one
// input for the word-list collector: every line's tagged rows, in input
// order, go to a consumer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wordlist/candidate_maker.h"

namespace lumeth {

struct StationSettings {
  std::string model_path;  // empty: the per-user default model of the encoding
  std::string rc_path;
  std::string encoding = "sjis";
};

// The form of the tagged rows run_station hands over: only what the word
// list reads of each row. A collector of them must be told so.
constexpr RowForm kStationRowForm = RowForm::kFirstAndLabel;

// Receives one line's tagged rows; false stops the run.
using TaggedRowsConsumer =
    std::function<bool(const std::vector<std::string_view>& rows)>;

// The model path a run with `settings` uses.
std::string station_model_path(const StationSettings& settings);

// Runs every line of `input` through the station into `consume`. Returns
// false, with the reason in `error`, when the station cannot start, a line
// cannot be tagged (the message names it), the input cannot be read or the
// consumer stops. `lines` counts the lines read.
bool run_station(const StationSettings& settings, std::FILE* input,
                 const TaggedRowsConsumer& consume, uint64_t* lines,
                 std::string* error);

}  // namespace lumeth
