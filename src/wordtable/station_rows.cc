// Until the line station has an API of its own, the collector runs lumeth's
// own line loop through the driver's run_settings, so that both share every
// step from the analyser to the tagged rows.
#include "wordtable/station_rows.h"

#include <unistd.h>

#include <optional>

#include "common/user_settings.h"
#include "driver/pipeline.h"
#include "driver/settings.h"

namespace lumeth {

std::string station_model_path(const StationSettings& settings) {
  if (!settings.model_path.empty()) return settings.model_path;
  return read_default_model(settings.encoding).value_or("");
}

bool run_station(const StationSettings& station, std::FILE* input,
                 const TaggedRowsConsumer& consume, uint64_t* lines,
                 std::string* error) {
  Settings settings;
  settings.model_path = station_model_path(station);
  settings.rc_path = station.rc_path;
  settings.encoding = station.encoding;
  settings.format = "wordlist";
  // The driver opens its input by path.
  settings.input_path = "/dev/fd/" + std::to_string(fileno(input));
  *lines = 0;
  const TaggedRowsSink sink = [&](const std::vector<std::string_view>& rows) {
    ++*lines;
    return consume(rows);
  };
  if (run_settings(settings, &sink) != 0) {
    *error = "the input could not be collected";
    return false;
  }
  return true;
}

}  // namespace lumeth
