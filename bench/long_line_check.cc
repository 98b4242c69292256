// Tags every line of a file twice with the line station, once whole and
// once read in pieces as lumeth reads it, and says whether the two tagged
// texts are the same bytes, with the time each took.
//   long_line_check sjis|euc|utf8 MODEL FILE [PIECE_BYTES]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/encoding.h"
#include "station/line_reader.h"
#include "station/line_station.h"

namespace {

using lumeth::LineStation;

// The tagged text of every line of `path`, whole (`piece_bytes` 0) or in
// pieces; false when the file cannot be read or a line cannot be tagged.
bool tag_file(LineStation* station, const char* path, size_t piece_bytes,
              std::string* tagged, double* seconds) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  lumeth::LineReader reader(file);
  LineStation::RunOptions options;
  options.threads = lumeth::threads_from_environment();
  bool ok = true;
  const auto consume = [&](const lumeth::TaggedLine& part) {
    ok = ok && part.ok();
    tagged->append(part.text);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  if (piece_bytes == 0) {
    station->run([&](std::string* line) { return reader.next(line); }, options, consume);
  } else {
    const lumeth::Encoding encoding = station->config().analyser.encoding;
    station->run(
        [&](std::string* piece, bool* line_ends) {
          return reader.next_piece(piece, piece_bytes, encoding, line_ends);
        },
        options, consume);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ok = ok && !reader.error();
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: long_line_check sjis|euc|utf8 MODEL FILE [PIECE_BYTES]\n");
    return 2;
  }
  lumeth::StationConfig config;
  config.analyser.encoding = lumeth::encoding_from_name(argv[1]);
  config.tagger.model_path = argv[2];
  config.cut.piece_bytes = SIZE_MAX;  // the whole run analyses each line at once
  const size_t piece_bytes =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : lumeth::kMaxPieceBytes;
  std::string error;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  if (station == nullptr || !station->model_check().ready()) {
    std::fprintf(stderr, "long_line_check: %s\n",
                 station == nullptr ? error.c_str() : station->model_check().message.c_str());
    return 2;
  }
  std::string whole, pieces;
  double whole_seconds = 0, pieces_seconds = 0;
  if (!tag_file(station.get(), argv[3], 0, &whole, &whole_seconds) ||
      !tag_file(station.get(), argv[3], piece_bytes, &pieces, &pieces_seconds)) {
    std::fprintf(stderr, "long_line_check: %s cannot be read or tagged\n", argv[3]);
    return 2;
  }
  size_t differ = 0;
  while (differ < whole.size() && differ < pieces.size() && whole[differ] == pieces[differ]) {
    ++differ;
  }
  const bool same = whole == pieces;
  std::printf("%s: %zu bytes tagged; whole %.2f s, pieces of %zu %.2f s; %s", argv[3],
              whole.size(), whole_seconds, piece_bytes, pieces_seconds,
              same ? "identical\n" : "DIFFERENT from byte ");
  if (!same) std::printf("%zu\n", differ);
  return same ? 0 : 1;
}
