/*
 * Runs the word list program's subcommands: one run collects candidates from an input into a
 * partial table, others merge such tables, print the word list from them or describe them.
 * run_wordlist picks the subcommand by its first argument and passes the rest on, so each handler
 * sees its own name as argv[0]. The handlers that take options parse them first and end with
 * status 2 on a bad one, before any table or input is opened. Merging and reporting share
 * open_tables, which demands that all tables have compatible origins; the first table's origin
 * then speaks for all. Failures are printed through message and end with 255.
 */
#include "wordtable/wordlist_command.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/number.h"
#include "features/char_split.h"
#include "station/line_station.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"
#include "wordtable/partial_table.h"
#include "wordtable/station_rows.h"
#include "wordtable/table_merge.h"

namespace lumeth {
namespace {

constexpr int kFailure = 255;
constexpr int kUsageError = 2;

// The defaults and exit statuses quoted here are plain text. They repeat the initial values in
// collect and report and the two constants above, so a change to one needs a change to the other.
const char kUsage[] =
    "Usage: lumeth-wordlist collect [-m MODEL] [-r RC] [-i ENC] [-M N]\n"
    "                               [--memory SIZE] [--temp-dir DIR] -o TABLE [INPUT]\n"
    "       lumeth-wordlist merge -o TABLE TABLE...\n"
    "       lumeth-wordlist report [-s KEY] [-F N] [-P N] [-L N] [-u]\n"
    "                              [--drop-only CLASSES] TABLE...\n"
    "       lumeth-wordlist info TABLE...\n"
    "       lumeth-wordlist --help | --version\n"
    "\n"
    "The word list of lumeth -f wordlist in steps, for corpora beyond one\n"
    "process's memory or one machine: collect writes the candidate table of\n"
    "one input (a file, or standard input when INPUT is - or missing) as a\n"
    "partial table; merge adds tables into one, summing in the order given;\n"
    "report prints the word list of the tables, as lumeth -f wordlist\n"
    "prints it. TABLE - is standard output or input. Exit status: 0, 2 for a\n"
    "wrong command line, 255 on a failure.\n"
    "\n"
    "collect:\n"
    "  -m MODEL          the tagger's model (default: the per-user setting)\n"
    "  -r RC             the analyser's resource file\n"
    "  -i ENC            the input's encoding: sjis (default), euc or utf8\n"
    "  -M N              the longest candidate, in characters (default 5)\n"
    "  --memory SIZE     keep the table under SIZE bytes (K, M, G suffixes),\n"
    "                    spilling sorted runs to disk beyond it\n"
    "  --temp-dir DIR    where sorted runs go (default $TMPDIR or /tmp)\n"
    "  -o TABLE          the table to write\n"
    "report:\n"
    "  -s KEY            rank by prob, likelihood (default) or freq\n"
    "  -F N, -P N, -L N  print words whose freq, prob and likelihood exceed\n"
    "                    N (defaults 1, 0.5 and 1)\n"
    "  -u                leave out the words of the analyser's dictionary\n"
    "  --drop-only CLASSES\n"
    "                    leave out words made only of characters of these\n"
    "                    classes, e.g. SYMBOL,ALPHANUMERIC,ALPHA,CAPALPHA\n";

void message(const std::string& text) {
  std::string line = "lumeth-wordlist: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Returns the exit status, so that a caller can print the complaint and leave in one return
// statement.
int usage_error(const std::string& text) {
  message(text);
  std::fputs(kUsage, stderr);
  return kUsageError;
}

std::string rejected(int code, char** argv) {
  // GNU getopt_long leaves optopt at 0 for an unknown long option. The name is then taken from the
  // argv word just scanned, which optind has already passed.
  const std::string option = optopt > 0 && optopt < 128
                                 ? std::string("-") + static_cast<char>(optopt)
                                 : std::string(argv[optind - 1]);
  return code == ':' ? "option " + option + " needs a value"
                     : "unknown option " + option;
}

// The whole of `text` as a finite number.
bool parse_number(const char* text, const char* option, double* value,
                  std::string* error) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  const double number = std::strtod(text, &end);
  // Each test catches another case: no digits at all, text after the number as in "5x", a value
  // out of range such as 1e999, and "inf" or "nan", which strtod accepts without an error.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(number)) {
    *error = std::string("option ") + option + " needs a number, not '" + text + "'";
    return false;
  }
  *value = number;
  return true;
}

// A byte count: digits, then an optional K, M, G or T (powers of 1024).
bool parse_size(const char* text, size_t* value, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  unsigned shift = 0;
  // A suffix counts only as the very last character. For "2G" end moves past the G; for "2GB" it
  // stays on the G, and the check below refuses the text.
  if (end != text && *end != '\0' && end[1] == '\0') {
    switch (*end) {
      case 'K': case 'k': shift = 10; ++end; break;
      case 'M': case 'm': shift = 20; ++end; break;
      case 'G': case 'g': shift = 30; ++end; break;
      case 'T': case 't': shift = 40; ++end; break;
      default: break;
    }
  }
  // strtoull takes a leading minus and wraps the value round to a huge one, so the sign is tested
  // by hand. Zero is refused too, which leaves 0 to mean that --memory was not given. The last
  // test keeps the shift from losing high bits: with G the largest number is 2^34 - 1, as 2^34
  // shifted by 30 would need 65 bits. "512M" passes and becomes 512 << 20 = 536870912.
  if (end == text || *end != '\0' || errno == ERANGE || text[0] == '-' ||
      number == 0 || number > (~0ULL >> shift)) {
    *error = std::string("--memory needs a size such as 512M or 2G, not '") + text + "'";
    return false;
  }
  *value = static_cast<size_t>(number << shift);
  return true;
}

// The classes named in a comma-separated list, as a bit set.
bool parse_classes(const char* text, uint32_t* mask, std::string* error) {
  *mask = 0;
  // The mask was cleared above, so a repeated --drop-only replaces the earlier list and does not
  // add to it.
  std::string_view rest(text);
  while (true) {
    // Without a further comma find gives npos, and substr then takes all that is left as the last
    // name.
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    bool found = false;
    for (int code = 0; code < kCharClassCount; ++code) {
      // The class code is the bit number, so codes must stay below 32 to fit the mask;
      // only_classes reads the bits back the same way.
      if (char_class_name(static_cast<CharClass>(code)) == name) {
        *mask |= uint32_t{1} << code;
        found = true;
      }
    }
    // The message lists the valid names from the same table the lookup uses, so it cannot fall out
    // of step with it.
    if (!found) {
      std::string names;
      for (int code = 0; code < kCharClassCount; ++code) {
        names += (code == 0 ? "" : ", ");
        names += char_class_name(static_cast<CharClass>(code));
      }
      *error = "unknown character class '" + std::string(name) + "' (classes: " +
               names + ")";
      return false;
    }
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// True when every character of `word` is of a class in `mask`.
bool only_classes(std::string_view word, Encoding encoding, uint32_t mask) {
  // Starts out true, so a word without characters counts as made only of the classes.
  bool only = true;
  for_each_char(word, encoding, char_class_table(),
                [&](std::string_view, CharClass char_class) {
                  // One character outside the mask settles the answer. With mask 5 (classes 0 and
                  // 2), a character of class 1 gives 5 >> 1 & 1 = 0 and clears the flag, and no
                  // later character sets it again.
                  if (!(mask >> static_cast<int>(char_class) & 1)) only = false;
                });
  return only;
}

// Opens every table and checks that they may be merged.
bool open_tables(const std::vector<std::string>& paths,
                 std::vector<std::unique_ptr<PartialTableReader>>* readers,
                 std::vector<PartialTableReader*>* tables) {
  // Readers own the open tables, while tables holds plain pointers to them in the same order. The
  // pointers survive growth of the vector because each reader is its own heap object, but the
  // caller must keep readers alive as long as it uses tables.
  size_t from_stdin = 0;
  for (const std::string& path : paths) {
    // Standard input can be read through only once, so a second "-" would find nothing left. The
    // count goes up only for "-" paths.
    if (path == "-" && ++from_stdin > 1) {
      message("standard input can hold only one table");
      return false;
    }
    std::string error;
    readers->push_back(std::make_unique<PartialTableReader>());
    if (!readers->back()->open(path, &error)) {
      message(error);
      return false;
    }
    tables->push_back(readers->back().get());
  }
  // An empty answer means the origins agree; otherwise it is the reason they do not.
  const std::string why = check_origins(*tables);
  if (!why.empty()) {
    message("cannot merge: " + why);
    return false;
  }
  return true;
}

int collect(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"memory", required_argument, nullptr, 'S'},
      {"temp-dir", required_argument, nullptr, 'T'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  StationSettings station;
  int max_length = 5;
  size_t memory = 0;
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string temp_dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string output;
  std::string error;
  // Zero makes GNU getopt start afresh on this argv, whose element 0 is the subcommand's name.
  // Clearing opterr silences getopt's own messages, and the leading colon in the option string
  // makes a missing value come back as ':', which rejected tells apart from an unknown option.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":m:r:i:M:o:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'm': station.model_path = optarg; break;
      case 'r': station.rc_path = optarg; break;
      case 'i':
        if (encoding_from_name(optarg) == Encoding::kNone) {
          return usage_error(std::string("unknown encoding '") + optarg +
                             "' (use sjis, euc or utf8)");
        }
        station.encoding = optarg;
        break;
      case 'M': {
        double number = 0;
        if (!parse_number(optarg, "-M", &number, &error)) return usage_error(error);
        // The upper bound keeps the cast to int in range, and the floor test refuses fractions
        // such as 2.5.
        if (number < 1 || number > 1e6 || std::floor(number) != number) {
          return usage_error(std::string("option -M needs a whole number from 1, not '") +
                             optarg + "'");
        }
        max_length = static_cast<int>(number);
        break;
      }
      case 'S':
        if (!parse_size(optarg, &memory, &error)) return usage_error(error);
        break;
      case 'T': temp_dir = optarg; break;
      case 'o': output = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: return usage_error(rejected(c, argv));
    }
  }
  if (output.empty()) return usage_error("collect needs -o TABLE");
  if (argc - optind > 1) return usage_error("collect reads one input");
  const std::string input_path = optind < argc ? argv[optind] : "-";

  TableOrigin origin;
  // The origin must be complete, fingerprint included, before the collector is built from it
  // below.
  origin.encoding = station.encoding;
  origin.max_length = max_length;
  const std::string model_path = station_model_path(station);
  if (model_path.empty()) {
    message("no model file (use -m MODEL)");
    return kFailure;
  }
  station.model_path = model_path;
  if (!fingerprint_model(model_path, &origin, &error)) {
    message(error);
    return kFailure;
  }

  std::FILE* input = stdin;
  if (input_path != "-") {
    input = std::fopen(input_path.c_str(), "rb");
    if (input == nullptr) {
      message("cannot open the input file " + input_path + ": " + std::strerror(errno));
      return kFailure;
    }
  }
  CandidateCollector collector(origin, memory, temp_dir, threads_from_environment(),
                               kStationRowForm);
  uint64_t lines = 0;
  bool ok;
  try {
    ok = run_station(station, input,
                     [&collector](const std::vector<std::string_view>& rows) {
                       return collector.add_rows(rows);
                     },
                     &lines, &error);
    // Runs only after the whole input went through, and inside the try so that running out of
    // memory here is reported like a failure while adding rows.
    if (ok) collector.finish();
  } catch (const std::bad_alloc&) {
    ok = false;
    // The hint is given only when no limit was set, since memory is then still 0.
    error = "out of memory collecting candidates" +
            std::string(memory > 0 ? "" : " (try --memory)");
  }
  if (input != stdin) std::fclose(input);
  if (!ok) {
    // When add_rows stops the run, the cause lies in the collector, so its message goes before the
    // one from run_station.
    message(collector.error().empty() ? error : collector.error());
    return kFailure;
  }
  // The output is opened only once collecting has succeeded, so a failed run does not touch TABLE.
  // Opening, writing and committing are chained: the first to fail skips the rest, and its message
  // is printed.
  TableFile file;
  if (!file.open(output, &error) || !collector.write(lines, &file, &error) ||
      !file.commit(&error)) {
    message(error);
    return kFailure;
  }
  return 0;
}

int merge(int argc, char** argv) {
  static const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  std::string output;
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'o': output = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: return usage_error(rejected(c, argv));
    }
  }
  if (output.empty()) return usage_error("merge needs -o TABLE");
  if (optind >= argc) return usage_error("merge needs at least one table");
  // Declared before the merger so that they are destroyed after it, as the merger is given plain
  // pointers to the readers.
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> tables;
  if (!open_tables(std::vector<std::string>(argv + optind, argv + argc), &readers,
                   &tables)) {
    return kFailure;
  }
  TableMerger merger(tables);
  TableFile file;
  std::string error;
  uint64_t records = 0;
  if (!file.open(output, &error) ||
      !write_merged(&merger, tables[0]->origin(), &file, &records, &error) ||
      !file.commit(&error)) {
    message(error);
    return kFailure;
  }
  return 0;
}

int report(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"drop-only", required_argument, nullptr, 'D'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::string sort_key = "likelihood";
  double min_freq = 1.0, min_prob = 0.5, min_likelihood = 1.0;
  bool unknown_only = false;
  uint32_t drop_mask = 0;
  std::string error;
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":s:F:P:L:uh", kLongOptions, nullptr)) != -1) {
    // The parsers clear this and fill in error, so one check after the switch turns any bad value
    // into a usage error.
    bool ok = true;
    switch (c) {
      case 's':
        sort_key = optarg;
        if (sort_key != "prob" && sort_key != "likelihood" && sort_key != "freq") {
          return usage_error("unknown ranking '" + sort_key +
                             "' (use prob, likelihood or freq)");
        }
        break;
      case 'F': ok = parse_number(optarg, "-F", &min_freq, &error); break;
      case 'P': ok = parse_number(optarg, "-P", &min_prob, &error); break;
      case 'L': ok = parse_number(optarg, "-L", &min_likelihood, &error); break;
      case 'u': unknown_only = true; break;
      case 'D': ok = parse_classes(optarg, &drop_mask, &error); break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: return usage_error(rejected(c, argv));
    }
    if (!ok) return usage_error(error);
  }
  if (optind >= argc) return usage_error("report needs at least one table");

  // Found out before the tables are read, not after.
  std::unique_ptr<DictionaryTrie> dictionary;
  if (unknown_only) {
    dictionary = std::make_unique<DictionaryTrie>();
    const std::string path = dictionary_path();
    if (!dictionary->open(path, &error)) {
      message("cannot load the dictionary " + path + ": " + error);
      return kFailure;
    }
  }
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> tables;
  if (!open_tables(std::vector<std::string>(argv + optind, argv + argc), &readers,
                   &tables)) {
    return kFailure;
  }
  const Encoding encoding = encoding_from_name(tables[0]->origin().encoding);
  ReportOptions options;
  options.sort_key = sort_key;
  options.min_freq = min_freq;
  options.min_prob = min_prob;
  options.min_likelihood = min_likelihood;
  options.unknown_only = unknown_only;
  TableMerger merger(tables);
  std::string line;
  bool written;
  try {
    written = report_merged(&merger, options, dictionary.get(), [&](const ReportRow& row) {
      // A dropped row must return true: false stands for a failed write and would end in the
      // message about the report below.
      if (drop_mask != 0 && only_classes(row.word, encoding, drop_mask)) return true;
      format_report_line(row, &line);
      return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    });
  } catch (const std::bad_alloc&) {
    // Caught here and not left to run_wordlist, so that the message can name the cause.
    message("out of memory: the tables hold too many candidates for one report");
    return kFailure;
  }
  // Looked at before written, so that a fault in a table is not reported as a failed write with an
  // unrelated errno.
  if (!merger.error().empty()) {
    message(merger.error());
    return kFailure;
  }
  // Standard output is buffered, so a full disk may show only at the flush.
  if (!written || std::fflush(stdout) != 0) {
    message(std::string("cannot write the report: ") + std::strerror(errno));
    return kFailure;
  }
  return 0;
}

int info(int argc, char** argv) {
  if (argc < 2) return usage_error("info needs at least one table");
  for (int i = 1; i < argc; ++i) {
    PartialTableReader reader;
    std::string error;
    if (!reader.open(argv[i], &error)) {
      message(error);
      return kFailure;
    }
    TableRecord record;
    // Reads every record and keeps none, so that the whole table has been gone through before its
    // line is printed. The loop ends alike at the end of the table and on a fault; error() tells
    // which it was.
    while (reader.next(&record)) {
    }
    if (!reader.error().empty()) {
      message(reader.error());
      return kFailure;
    }
    const TableOrigin& origin = reader.origin();
    // The casts match %llu, since uint64_t is unsigned long on some platforms.
    std::printf("%s\tencoding %s\t-M %d\tmodel %s\tcandidates %llu\tlines %llu\n",
                reader.name().c_str(), origin.encoding.c_str(), origin.max_length,
                model_fingerprint_text(origin).c_str(),
                static_cast<unsigned long long>(reader.records()),
                static_cast<unsigned long long>(reader.lines()));
  }
  return std::fflush(stdout) == 0 ? 0 : kFailure;
}

}  // namespace

int run_wordlist(int argc, char** argv) {
  // Without an argument the command is empty, matches nothing below and ends as "no command" with
  // status 2.
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    if (command == "collect") return collect(argc - 1, argv + 1);
    if (command == "merge") return merge(argc - 1, argv + 1);
    if (command == "report") return report(argc - 1, argv + 1);
    if (command == "info") return info(argc - 1, argv + 1);
  } catch (const std::bad_alloc&) {
    message("out of memory");
    return kFailure;
  }
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "-v" || command == "--version") {
    std::fputs("lumeth-wordlist " LUMETH_VERSION "\n", stdout);
    return 0;
  }
  return usage_error(command.empty() ? "no command"
                                     : "unknown command '" + std::string(command) + "'");
}

}  // namespace lumeth
