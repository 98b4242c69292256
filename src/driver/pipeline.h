// The lumeth program: start-up, the line loop through analyser, feature
// rows and tagger, and the output of every line or the word list.
#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "driver/settings.h"

namespace lumeth {

// Runs the program on its command line and returns its exit status:
// 0, or 255 after a message on standard error.
int run(int argc, char** argv);

// Receives one input line's tagged rows; false stops the run as a write
// error would.
using TaggedRowsSink = std::function<bool(const std::vector<std::string_view>& rows)>;

// Runs the program with `settings` as run() does, except that every line's
// tagged rows go to `rows` (when given) instead of the writer or the word
// list, and no report follows.
int run_settings(const Settings& settings, const TaggedRowsSink* rows);

}  // namespace lumeth
