// lumeth-mkdict: makes the dictionary file that the word list's -u option
// reads, from word lists or MeCab dictionary sources.
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/main_guard.h"
#include "common/output_file.h"
#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"

namespace {

using lumeth::Encoding;

// Turns word lists and MeCab CSV files into a single trie file. The options become a list of
// sources; each source is read whole, split into words and encoded into one shared list of keys,
// which is sorted, built into a trie, checked and only then written. The reading and writing
// helpers return false with the reason in *error, and run prints it and picks the exit status.
constexpr const char* kProgram = "lumeth-mkdict";
// Exit status when the work itself fails, such as an unreadable source or a failed write. Mistakes
// on the command line return 2 through usage_error.
constexpr int kFailure = 255;

constexpr const char* kUsage =
    "Usage: lumeth-mkdict [OPTION]... -o FILE [WORDLIST]...\n"
    "Make the dictionary file that lumeth's -u option reads (tesdic.da in the\n"
    "\"grammar\" directory): a double-array trie that holds every word given.\n"
    "\n"
    "  -o, --output=FILE      write the dictionary to FILE (required)\n"
    "  -d, --ipadic=DIR       read every *.csv file in DIR as a MeCab\n"
    "                         dictionary source (the word is the first field)\n"
    "  -c, --csv=FILE         read FILE as a MeCab dictionary source\n"
    "  -f, --from=ENCODING    encoding of every input: sjis, euc or utf8\n"
    "                         (default: euc for dictionary sources, as "
    "IPADIC's\n"
    "                         are, and utf8 for word lists)\n"
    "  -t, --to=ENCODING      store the words in ENCODING only (default: in\n"
    "                         sjis, euc and utf8, so that -u works whatever\n"
    "                         -i says)\n"
    "  -q, --quiet            print no summary\n"
    "  -h, --help             print this text and exit\n"
    "  -v, --version          print the version and exit\n"
    "\n"
    "A WORDLIST file holds one word per line; \"-\" reads standard input.\n"
    "Duplicate words are stored once. Example:\n"
    "  lumeth-mkdict --ipadic /usr/share/mecab/dic/ipadic -o DIR/tesdic.da\n";

// The kind decides how the text is split into words and which encoding is assumed when -f is not
// given.
enum class SourceKind { kWordList, kCsv };

struct Source {
  SourceKind kind;
  // "-" stands for standard input with either kind, so --csv - works too.
  std::string path;
};

void print_error(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

int usage_error(const std::string& message) {
  print_error(message);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
  return 2;
}

// A name that is not known leaves kNone in *encoding, which run also uses to mean that no -f was
// given; callers must therefore stop on false and not go on with the value.
bool parse_encoding(const char* name, Encoding* encoding) {
  *encoding = lumeth::encoding_from_name(name);
  return *encoding != Encoding::kNone;
}

bool read_all(std::FILE* file, std::string* text) {
  char buffer[1 << 16];
  size_t n;
  // fread returns 0 both at the end of the file and on an error, so ferror has to decide
  // afterwards. Appending by length keeps NUL bytes in the text.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text->append(buffer, n);
  return !std::ferror(file);
}

bool read_source(const std::string& path, std::string* text,
                 std::string* error) {
  if (path == "-") {
    if (read_all(stdin, text)) return true;
    *error = "cannot read standard input: " + std::string(std::strerror(errno));
    return false;
  }
  struct stat info;
  // On Linux, fopen can open a directory for reading and only the later read fails, so directories
  // are turned away first. When stat itself fails, fopen below meets the same path and reports
  // why.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = "cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = read_all(file, text);
  // The message is made before fclose, which may change errno.
  if (!ok) *error = "cannot read " + path + ": " + std::strerror(errno);
  std::fclose(file);
  return ok;
}

// The *.csv files of `dir`, sorted by name.
bool list_csv_files(const std::string& dir, std::vector<std::string>* paths,
                    std::string* error) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    *error = "cannot open directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    // The length test comes first so that size() - 4 cannot wrap around on a short name, and it
    // also skips a file called just ".csv". The comparison is case-sensitive: Noun.csv is taken,
    // Noun.CSV is not.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0) {
      names.push_back(name);
    }
  }
  closedir(handle);
  if (names.empty()) {
    *error = "no .csv files in " + dir;
    return false;
  }
  // readdir gives names in no fixed order; sorting makes the order of reading, and so the first
  // error reported, the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths->push_back(dir + "/" + name);
  return true;
}

// Writes `bytes` whole or not at all, so that a failed run leaves any
// earlier dictionary as it was.
bool write_file(const std::string& path, const std::string& bytes,
                std::string* error) {
  lumeth::OutputFile file;
  // The chain stops at the first failure, so commit is reached only after all the bytes have been
  // written.
  return file.open(path, error) && file.write(bytes, error) && file.commit(error);
}

// Returns 0 on success, 2 for a wrong command line and kFailure for anything that goes wrong
// later.
int run(int argc, char** argv) {
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"ipadic", required_argument, nullptr, 'd'},
      {"csv", required_argument, nullptr, 'c'},
      {"from", required_argument, nullptr, 'f'},
      {"to", required_argument, nullptr, 't'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  std::string output;
  std::vector<Source> sources;
  std::vector<std::string> ipadic_dirs;
  Encoding from = Encoding::kNone;
  // A -t option replaces this whole list with one encoding, so of several -t options the last one
  // counts.
  std::vector<Encoding> to = {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8};
  bool quiet = false;
  // Silences getopt's own messages so that errors go through usage_error. The colon that opens the
  // option string belongs with this: it makes a missing value come back as ':' and not as '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:d:c:f:t:qhv", kOptions, nullptr)) !=
         -1) {
    switch (c) {
      case 'o':
        output = optarg;
        break;
      case 'd':
        // Directories are only noted here and listed after parsing, so a bad option is reported
        // before any directory is opened.
        ipadic_dirs.push_back(optarg);
        break;
      case 'c':
        sources.push_back(Source{SourceKind::kCsv, optarg});
        break;
      case 'f':
        if (!parse_encoding(optarg, &from)) {
          return usage_error(std::string("unknown encoding '") + optarg +
                             "' (use sjis, euc or utf8)");
        }
        break;
      case 't': {
        Encoding encoding;
        if (!parse_encoding(optarg, &encoding)) {
          return usage_error(std::string("unknown encoding '") + optarg +
                             "' (use sjis, euc or utf8)");
        }
        to = {encoding};
        break;
      }
      case 'q':
        quiet = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        // Output is buffered, so a full disk may show only at the flush; checking it keeps a lost
        // help text from ending with status 0.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kFailure;
      case 'v':
        std::printf("%s %s\n", kProgram, LUMETH_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kFailure;
      case ':':
        return usage_error(std::string("option '") + argv[optind - 1] +
                           "' needs a value");
      default:
        // For an unknown short option such as -x, optopt holds the letter. For an unknown long one
        // glibc sets it to 0, and the text is taken from the argument that getopt has just stepped
        // past.
        if (optopt != 0) {
          return usage_error(std::string("unknown option '-") +
                             static_cast<char>(optopt) + "'");
        }
        return usage_error(std::string("unknown option '") + argv[optind - 1] +
                           "'");
    }
  }
  for (int i = optind; i < argc; ++i)
    sources.push_back(Source{SourceKind::kWordList, argv[i]});
  if (output.empty()) return usage_error("no output file (give -o FILE)");
  std::string error;
  for (const std::string& dir : ipadic_dirs) {
    std::vector<std::string> paths;
    if (!list_csv_files(dir, &paths, &error)) {
      print_error(error);
      return kFailure;
    }
    for (const std::string& path : paths)
      sources.push_back(Source{SourceKind::kCsv, path});
  }
  if (sources.empty())
    return usage_error("no words to read (give word lists, --csv or --ipadic)");

  size_t word_count = 0;
  std::vector<std::string> keys;
  // Runs parallel to the list of target encodings: lost[i] counts the words that could not be
  // written in to[i], over all sources.
  std::vector<size_t> lost(to.size(), 0);
  for (const Source& source : sources) {
    std::string text;
    if (!read_source(source.path, &text, &error)) {
      print_error(error);
      return kFailure;
    }
    std::vector<std::string> words;
    // A copy for each source, so that a default chosen for one does not stick to the next. Without
    // -f, a CSV file is read as EUC and a word list after it still as UTF-8.
    Encoding source_from = from;
    if (source.kind == SourceKind::kCsv) {
      lumeth::append_csv_words(text, &words);
      if (source_from == Encoding::kNone) source_from = Encoding::kEuc;
    } else {
      lumeth::append_word_list(text, &words);
      if (source_from == Encoding::kNone) source_from = Encoding::kUtf8;
    }
    word_count += words.size();
    std::vector<size_t> source_lost;
    lumeth::append_encoded_keys(words, source_from, to, &keys, &source_lost);
    for (size_t i = 0; i < to.size(); ++i) lost[i] += source_lost[i];
  }
  // Removes repeats across sources and also across encodings: "abc" has the same bytes in sjis,
  // euc and utf8, so it ends up as one key.
  lumeth::sort_unique(&keys);

  std::string units;
  if (!lumeth::build_dictionary(keys, &units, &error)) {
    print_error(error);
    return kFailure;
  }
  // Every word must be found in what is about to be written.
  lumeth::DictionaryTrie trie;
  trie.assign(units);
  // This shows that no key is missing; it does not look for words that the trie might accept
  // beyond the keys.
  for (const std::string& key : keys) {
    if (!trie.exact_match(key)) {
      print_error("internal error: the dictionary misses a word; nothing written");
      return kFailure;
    }
  }
  if (!write_file(output, units, &error)) {
    print_error(error);
    return kFailure;
  }

  // Words that cannot be encoded are no failure: the file has been written by now and the status
  // stays 0. The warning is printed even with -q, which silences only the summary.
  for (size_t i = 0; i < to.size(); ++i) {
    if (lost[i] > 0) {
      std::fprintf(
          stderr,
          "%s: warning: %zu words have no %s form and were left out of it\n",
          kProgram, lost[i], encoding_name(to[i]));
    }
  }
  if (!quiet) {
    std::string encodings;
    for (Encoding encoding : to) {
      if (!encodings.empty()) encodings += ", ";
      encodings += encoding_name(encoding);
    }
    std::fprintf(
        stderr,
        "%s: %zu words read, %zu keys stored (%s), %zu units, wrote %s\n",
        kProgram, word_count, keys.size(), encodings.c_str(), trie.unit_count(),
        output.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return lumeth::guarded_main("lumeth-mkdict", run, argc, argv); }
