#include "wordlist/candidate_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumeth {
namespace {

struct Sums {
  double freq = 0;
  double likelihood = 0;
};

// Words of every key form: empty, short, exactly inline, one byte past it,
// long, NUL bytes, and pairs that differ only past the inline bytes.
std::vector<std::string> sample_words() {
  std::vector<std::string> words = {"",
                                    "a",
                                    std::string(15, 'x'),
                                    std::string(16, 'x'),
                                    std::string(300, 'y'),
                                    std::string("n\0l", 3),
                                    std::string("\0", 1),
                                    std::string(15, 'p') + "1",
                                    std::string(15, 'p') + "2",
                                    std::string(14, 'q'),
                                    std::string(14, 'q') + std::string(1, '\0')};
  // Enough more to grow the slots and pass the first chunk of entries.
  for (int i = 0; i < 70000; ++i) {
    words.push_back("w" + std::to_string(i * 7919 % 100003) + (i % 5 == 0 ? "-long-enough" : ""));
  }
  return words;
}

// Every word's counts as the table holds them, read through its numbering.
std::map<std::string, Sums> contents(const CandidateTable& table) {
  std::map<std::string, Sums> all;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const CandidateTable::Entry& e = table.entry(i);
    const std::string word(table.key(e));
    EXPECT_EQ(all.count(word), 0u) << "numbered twice: " << word;
    all[word] = Sums{e.freq, e.likelihood};
  }
  return all;
}

// Occurrences of the sample words: every word once, every seventh again,
// the first few many times, with probabilities whose sums depend on their
// order.
std::vector<std::pair<std::string, double>> occurrences() {
  const std::vector<std::string> words = sample_words();
  std::vector<std::pair<std::string, double>> out;
  auto q = [&out] {
    const size_t i = out.size();
    return 1.0 / static_cast<double>(i % 97 + 3) + 1e-9 * static_cast<double>(i);
  };
  for (const std::string& word : words) out.emplace_back(word, q());
  for (size_t i = 0; i < words.size(); i += 7) out.emplace_back(words[i], q());
  for (size_t i = 0; i < 5000; ++i) out.emplace_back(words[i % 11], q());
  return out;
}

TEST(CandidateTableTest, PartsKeepEveryWordAndItsSumsBitForBit) {
  const auto adds = occurrences();
  // Sums as a plain map adds them, in the same order.
  std::map<std::string, Sums> want;
  for (const auto& [word, q] : adds) {
    Sums& s = want[word];
    s.freq += 1.0;
    s.likelihood += q;
  }
  for (size_t parts : {1, 2, 7}) {
    SCOPED_TRACE(parts);
    CandidateTable table(parts);
    EXPECT_EQ(table.parts(), parts);
    for (const auto& [word, q] : adds) table.add(word, CandidateTable::hash_key(word), q);
    ASSERT_EQ(table.size(), want.size());
    const std::map<std::string, Sums> got = contents(table);
    for (const auto& [word, sums] : want) {
      auto it = got.find(word);
      ASSERT_NE(it, got.end()) << word;
      EXPECT_EQ(it->second.freq, sums.freq) << word;
      EXPECT_EQ(it->second.likelihood, sums.likelihood) << word;
      const CandidateTable::Entry* e = table.find(word);
      ASSERT_NE(e, nullptr) << word;
      EXPECT_EQ(table.key(*e), word);
    }
    for (const std::string& absent : {std::string("zz"), std::string(15, 'p') + "3",
                                      std::string(16, 'y'), std::string(14, 'q') + "!"}) {
      EXPECT_EQ(table.find(absent), nullptr) << absent;
    }
    EXPECT_GE(table.memory_bytes(), table.size() * sizeof(CandidateTable::Entry));
  }
}

// Reading entries by number packs a part's slots; counting and looking up
// words afterwards must find every word where it was.
TEST(CandidateTableTest, CountsGoOnAfterEntriesAreRead) {
  const auto adds = occurrences();
  std::map<std::string, Sums> want;
  CandidateTable table(2);
  const size_t half = adds.size() / 2;
  for (size_t k = 0; k < adds.size(); ++k) {
    const auto& [word, q] = adds[k];
    Sums& s = want[word];
    s.freq += 1.0;
    s.likelihood += q;
    table.add(word, CandidateTable::hash_key(word), q);
    if (k == half) {
      EXPECT_EQ(contents(table).size(), want.size());
      // Looked up, then read by number again, then counted further.
      ASSERT_NE(table.find(word), nullptr);
      EXPECT_EQ(table.find(word)->freq, s.freq);
      EXPECT_EQ(contents(table).size(), want.size());
    }
  }
  const std::map<std::string, Sums> got = contents(table);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [word, sums] : want) {
    ASSERT_EQ(got.count(word), 1u) << word;
    EXPECT_EQ(got.at(word).freq, sums.freq) << word;
    EXPECT_EQ(got.at(word).likelihood, sums.likelihood) << word;
  }
}

TEST(CandidateTableTest, PartsFilledOnThreadsOfTheirOwn) {
  const auto adds = occurrences();
  CandidateTable one(1);
  for (const auto& [word, q] : adds) one.add(word, CandidateTable::hash_key(word), q);

  // As the collector hands them over: each part's candidates in order, in
  // batches, long keys' bytes beside them.
  constexpr size_t kParts = 3;
  CandidateTable parted(kParts);
  struct Batch {
    std::vector<Candidate> candidates;
    std::string long_keys;
  };
  std::vector<std::vector<Batch>> batches(kParts);
  for (const auto& [word, q] : adds) {
    const uint64_t hash = CandidateTable::hash_key(word);
    std::vector<Batch>& part = batches[parted.part_of(hash)];
    if (part.empty() || part.back().candidates.size() == 1000) part.emplace_back();
    Batch& batch = part.back();
    batch.candidates.push_back(
        Candidate{CandidateTable::make_key(word, batch.long_keys.size()), hash, q});
    if (batch.candidates.back().key.is_long()) batch.long_keys += word;
  }
  std::vector<std::thread> threads;
  for (size_t p = 0; p < kParts; ++p) {
    threads.emplace_back([&, p] {
      for (const Batch& b : batches[p]) {
        parted.add_candidates(p, b.candidates.data(), b.candidates.size(), b.long_keys);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const auto want = contents(one);
  const auto got = contents(parted);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [word, sums] : want) {
    ASSERT_EQ(got.count(word), 1u) << word;
    EXPECT_EQ(got.at(word).freq, sums.freq) << word;
    EXPECT_EQ(got.at(word).likelihood, sums.likelihood) << word;
  }
  EXPECT_EQ(parted.key_bytes(), one.key_bytes());
}

TEST(CandidateTableTest, CountsAddedAsGiven) {
  CandidateTable table(2);
  const std::string long_word(40, 'L');
  for (const std::string& word : {std::string("ab"), long_word}) {
    const uint64_t hash = CandidateTable::hash_key(word);
    table.add_counts(word, hash, 2.5, 0.25);
    table.add_counts(word, hash, 1.0, 0.5);
    const CandidateTable::Entry* e = table.find(word);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->freq, 3.5);
    EXPECT_EQ(e->likelihood, 0.75);
  }
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.key_bytes(), 2u + long_word.size());
}

}  // namespace
}  // namespace lumeth
