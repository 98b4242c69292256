// The collector's side of the line station: lumeth's own station, configured
// as lumeth -f wordlist configures it.
#include "wordtable/station_rows.h"

#include <memory>

#include "common/encoding.h"
#include "common/user_settings.h"
#include "station/line_reader.h"
#include "station/line_station.h"

namespace lumeth {

// A path given in the settings wins over the default for the encoding; the result is empty when no
// default can be read.
std::string station_model_path(const StationSettings& settings) {
  if (!settings.model_path.empty()) return settings.model_path;
  return read_default_model(settings.encoding).value_or("");
}

// Once the station is created, `lines` is set whatever the outcome; when creation fails, it is
// left as the caller had it.
bool run_station(const StationSettings& settings, std::FILE* input,
                 const TaggedRowsConsumer& consume, uint64_t* lines,
                 std::string* error) {
  StationConfig config;
  config.analyser.encoding = encoding_from_name(settings.encoding);
  config.analyser.rc_path = settings.rc_path;
  config.tagger.model_path = station_model_path(settings);
  config.tagger.verbosity = 1;  // the word list reads the chosen label's probability
  // Tied to the constant that collectors are given as their row form, so that the rows made here
  // and the rows parsed there keep one layout.
  config.tagger.first_and_label_only = kStationRowForm == RowForm::kFirstAndLabel;
  std::unique_ptr<LineStation> station = LineStation::create(config, error);
  if (station == nullptr) return false;

  LineReader reader(input);
  LineStation::RunOptions options;
  options.threads = threads_from_environment();
  std::string failures;
  // Long lines in pieces, as lumeth reads them.
  const Encoding encoding = config.analyser.encoding;
  const LineStation::RunResult result = station->run(
      [&reader, encoding](std::string* piece, bool* line_ends) {
        return reader.next_piece(piece, kMaxPieceBytes, encoding, line_ends);
      },
      options,
      [&](const TaggedLine& line) {
        if (!line.ok()) {
          if (failures.empty()) {
            failures = "line " + std::to_string(line.number) + ": " + line.error;
          }
          return true;
        }
        return consume(line.rows);
      });
  *lines = result.lines;
  if (result.model_failed) {
    *error = station->model_check().message;
    return false;
  }
  if (result.stopped) {
    *error = "collecting stopped";
    return false;
  }
  // The run's result does not tell of a failed read, so the reader itself is asked before success
  // is reported.
  if (reader.error()) {
    *error = "cannot read the input";
    return false;
  }
  if (result.failed_lines > 0) {
    *error = std::to_string(result.failed_lines) + " line(s) could not be tagged (" +
             failures + ")";
    return false;
  }
  return true;
}

}  // namespace lumeth
