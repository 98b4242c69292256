// The lookup cache on real models: a kept cache gives the same tags as the
// model itself, and a stale, damaged or unwritable cache is rebuilt or done
// without, never trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crf/cache_io.h"
#include "crf/lookup_cache.h"
#include "crf/sentence_tagger.h"
#include "crf/test_files.h"
#include "crf/test_models.h"

namespace lumeth {
namespace {

const std::string kE2e = std::string(LUMETH_SHARED_DIR) + "/e2e/";

using testing_files::read_bytes;
using testing_files::write_bytes;

// The first sentences of the end-to-end rows (four columns).
const std::string& e2e_rows() {
  static const std::string rows = [] {
    const std::string all = read_bytes(kE2e + "dev.sjis.rows");
    size_t end = 0;
    for (int sentence = 0; sentence < 40; ++sentence) {
      end = all.find("\n\n", end) + 2;
    }
    return all.substr(0, end);
  }();
  return rows;
}

std::string tag(const std::shared_ptr<const TaggingModel>& model,
                const std::string& rows) {
  TaggerSettings settings;
  settings.verbose = 2;
  SentenceTagger tagger(model, settings);
  std::string out, error;
  EXPECT_TRUE(tagger.tag_text(rows, &out, &error)) << error;
  return out;
}

class LookupCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lookup_cache_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    cache_.directory = dir_ + "/cache";
    // No marks, whatever the machine's speed, but where a test asks.
    cache_.settled_nanoseconds = INT64_MAX;
  }
  void TearDown() override {
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  std::shared_ptr<const TaggingModel> load(const std::string& path,
                                           LookupSource expected) {
    std::string error;
    LookupSource source;
    auto model = TaggingModel::load(path, cache_, &error, &source);
    EXPECT_NE(model, nullptr) << error;
    EXPECT_EQ(source, expected) << path;
    return model;
  }
  std::string cache_file(const std::string& model) const {
    return lookup_cache_path(cache_.directory, model);
  }
  // A copy of `from` in the test directory, so that it may change.
  std::string copy_model(const std::string& from, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    write_bytes(path, read_bytes(from));
    return path;
  }

  std::string dir_;
  LookupCacheSettings cache_;
};

// Binary and text models: the first load keeps a cache, the next reads it,
// and both tag as the model without any cache does.
TEST_F(LookupCacheTest, CachedModelTagsAsTheModelItself) {
  for (const char* name : {"model.sjis", "model.sjis.txt"}) {
    const std::string path = kE2e + name;
    std::string error;
    auto plain = TaggingModel::load(path, LookupCacheSettings{}, &error);
    ASSERT_NE(plain, nullptr) << error;
    const std::string expected = tag(plain, e2e_rows());
    auto built = load(path, LookupSource::kBuiltAndKept);
    auto cached = load(path, LookupSource::kCache);
    ASSERT_TRUE(built && cached);
    EXPECT_EQ(tag(built, e2e_rows()), expected) << name;
    EXPECT_EQ(tag(cached, e2e_rows()), expected) << name;
    EXPECT_EQ(cached->template_text(), plain->template_text());
    EXPECT_EQ(cached->xsize(), plain->xsize());
    EXPECT_EQ(cached->text_sample(), plain->text_sample());
  }
}

// A model rewritten in place is read again; one only touched (or copied
// back with the same bytes) keeps its cache, found by the checksum.
TEST_F(LookupCacheTest, ChangedModelIsReadAgain) {
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  load(path, LookupSource::kBuiltAndKept);
  write_bytes(path, kSmallTextModel);
  auto small = load(path, LookupSource::kBuiltAndKept);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->label_count(), 2u);
  EXPECT_EQ(small->xsize(), 2u);
  load(path, LookupSource::kCache);

  // Same bytes, new times: still the cache, which now names the new times.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  load(path, LookupSource::kCache);
  load(path, LookupSource::kCache);
}

// Whatever happens to the cache file, the load prepares the model again and
// tags as before.
TEST_F(LookupCacheTest, DamagedCacheIsRebuilt) {
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  const std::string expected = tag(load(path, LookupSource::kBuiltAndKept), e2e_rows());
  const std::string cache = cache_file(path);
  const std::string good = read_bytes(cache);
  ASSERT_GT(good.size(), 4096u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped_table = good;
  flipped_table[good.size() / 2] ^= 0x10;
  std::string flipped_header = good;
  flipped_header[8] ^= 1;  // the format number
  std::string longer = good + std::string(64, '\0');
  const Case cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 128)},
      {"truncated body", good.substr(0, good.size() - 64)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"longer", longer},
      {"a table byte flipped", flipped_table},
      {"another format", flipped_header},
      {"text", std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    write_bytes(cache, c.bytes);
    auto model = load(path, LookupSource::kBuiltAndKept);
    ASSERT_NE(model, nullptr) << c.what;
    EXPECT_EQ(tag(model, e2e_rows()), expected) << c.what;
    EXPECT_EQ(read_bytes(cache), good) << c.what << ": rebuilt as before";
  }
}

// A cache directory that cannot be made: no cache, the same tags.
TEST_F(LookupCacheTest, UnwritableCacheDirectoryIsDoneWithout) {
  write_bytes(dir_ + "/file", "not a directory");
  cache_.directory = dir_ + "/file/lumeth";
  auto model = load(kE2e + "model.sjis", LookupSource::kBuilt);
  ASSERT_NE(model, nullptr);
  load(kE2e + "model.sjis", LookupSource::kBuilt);
  // A cache path taken by a directory: the same.
  cache_.directory = dir_ + "/cache";
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  ASSERT_EQ(mkdir(cache_.directory.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(cache_file(path).c_str(), 0700), 0);
  auto again = load(path, LookupSource::kBuilt);
  ASSERT_TRUE(model && again);
  EXPECT_EQ(tag(again, e2e_rows()), tag(model, e2e_rows()));
}

// Loads at once into an empty cache directory: every one succeeds, and the
// cache left behind is whole.
TEST_F(LookupCacheTest, LoadsAtOnceShareTheCache) {
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  std::vector<std::string> outputs(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string error;
      auto model = TaggingModel::load(path, cache_, &error);
      if (model) outputs[i] = tag(model, e2e_rows());
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto cached = load(path, LookupSource::kCache);
  const std::string expected = tag(cached, e2e_rows());
  for (const std::string& output : outputs) EXPECT_EQ(output, expected);
  // No temporary file is left beside the cache.
  const std::string listing = dir_ + "/listing";
  ASSERT_EQ(std::system(("ls -A '" + cache_.directory + "' > '" + listing + "'").c_str()), 0);
  EXPECT_EQ(read_bytes(listing),
            cache_file(path).substr(cache_.directory.size() + 1) + "\n");
}

// A cache checked whole is marked, and later loads read it by the mark
// alone. Once the cache changes, even to the same bytes and with its mark
// left as it was, it is checked whole again; a mark that is not a plain
// file of the right bytes is passed over.
TEST_F(LookupCacheTest, MarkedCacheIsTrustedOnlyWhileUnchanged) {
  cache_.settled_nanoseconds = 0;
  // Past the file system's time step of the last change to the cache.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  const std::string expected = tag(load(path, LookupSource::kBuiltAndKept), e2e_rows());
  const std::string cache = cache_file(path);
  const std::string mark_path = checked_mark_path(cache);
  const std::string good = read_bytes(cache);
  settle();
  load(path, LookupSource::kCache);
  const std::string mark = read_bytes(mark_path);
  ASSERT_FALSE(mark.empty());
  EXPECT_EQ(tag(load(path, LookupSource::kMarkedCache), e2e_rows()), expected);

  // Rewritten in place with the same bytes: checked, then marked anew.
  write_bytes(cache, good);
  settle();
  load(path, LookupSource::kCache);
  load(path, LookupSource::kMarkedCache);

  // A byte of a table flipped in place, the old mark written back.
  const std::string old_mark = read_bytes(mark_path);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  write_bytes(cache, flipped);
  write_bytes(mark_path, old_mark);
  settle();
  EXPECT_EQ(tag(load(path, LookupSource::kBuiltAndKept), e2e_rows()), expected);
  EXPECT_EQ(read_bytes(cache), good);
  EXPECT_NE(access(mark_path.c_str(), F_OK), 0) << "the rebuilt cache is not marked";

  // Marks that are no marks: the cache is checked whole and marked.
  settle();
  load(path, LookupSource::kCache);
  const std::string true_mark = read_bytes(mark_path);
  const std::string elsewhere = dir_ + "/mark";
  write_bytes(elsewhere, true_mark);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"garbage", [&] { write_bytes(mark_path, std::string(true_mark.size(), 'x')); }},
      {"one byte short", [&] { write_bytes(mark_path, true_mark.substr(1)); }},
      {"a link to a true mark",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), mark_path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(mark_path.c_str());
    c.make();
    load(path, LookupSource::kCache);
    EXPECT_EQ(tag(load(path, LookupSource::kMarkedCache), e2e_rows()), expected);
  }
}

// Checks of regions given in any order, some covering the same bytes and
// some crossing the pieces the body is read in, each see their own bytes,
// whole and in order.
TEST(RegionChecks, EachRegionSeesItsBytesInOrder) {
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const std::string_view all(body);
  const std::string_view regions[] = {
      all.substr(600 * 1024, 64),           // late, added first
      all.substr(64, 300 * 1024),           // crosses a piece's end
      all.substr(64, 300 * 1024),           // the same bytes again
      all.substr(256 * 1024 - 64, 128),     // inside the one before, across the end
      all.substr(512 * 1024, 512 * 1024),   // to the body's end
  };
  std::vector<std::string> seen(std::size(regions));
  RegionChecks checks;
  for (size_t r = 0; r < seen.size(); ++r) {
    checks.add(regions[r], [&seen, r](std::string_view piece) {
      seen[r] += piece;
      return true;
    });
  }
  size_t fed = 0;
  ASSERT_TRUE(checks.run(
      all,
      [&](size_t offset, size_t size, char* out) {
        std::memcpy(out, body.data() + offset, size);
        return true;
      },
      [&](std::string_view piece) { fed += piece.size(); }));
  EXPECT_EQ(fed, body.size());
  for (size_t r = 0; r < seen.size(); ++r) EXPECT_EQ(seen[r], regions[r]) << r;
}

// The reader on a cache's bytes: every cut of a whole cache is refused.
TEST_F(LookupCacheTest, EveryTruncationIsRefused) {
  const std::string path = copy_model(kE2e + "model.sjis", "model");
  load(path, LookupSource::kBuiltAndKept);
  const std::string good = read_bytes(cache_file(path));
  std::string error;
  ASSERT_NE(read_lookup_cache(good, nullptr, &error), nullptr) << error;
  for (size_t cut : {size_t{0}, size_t{7}, size_t{127}, size_t{128}, size_t{200},
                     good.size() / 3, good.size() - 1}) {
    const std::string part = good.substr(0, cut);
    error.clear();
    EXPECT_EQ(read_lookup_cache(part, nullptr, &error), nullptr) << cut;
    EXPECT_NE(error, "") << cut;
  }
}

}  // namespace
}  // namespace lumeth
