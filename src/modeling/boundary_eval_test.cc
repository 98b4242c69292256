/*
 * Checks the boundary scores, the calibration error and the SVG on inputs small enough to work out
 * by hand. Scores are compared with tolerance for rounding, counts exactly.
 */
#include "modeling/boundary_eval.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumeth {
namespace {

TEST(BoundaryCountsTest, CountsWordStartsAfterTheFirstCharacter) {
  BoundaryCounts counts;
  // Gold boundaries at 2 and 3, predicted at 1 and 2: one right.
  count_boundaries({true, false, true, true, false}, {true, true, true, false, false}, &counts);
  // Goes into the same counts, so the totals below also show that lines accumulate: this one adds
  // one boundary to each field.
  count_boundaries({true, true}, {true, true}, &counts);
  // A one-character line has no boundary, whatever is predicted.
  count_boundaries({true}, {false}, &counts);
  EXPECT_EQ(counts.gold, 3u);
  EXPECT_EQ(counts.predicted, 3u);
  EXPECT_EQ(counts.correct, 2u);
  EXPECT_DOUBLE_EQ(counts.precision(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(counts.recall(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(counts.f1(), 2.0 / 3);

  BoundaryCounts uneven;
  // Two gold boundaries and one predicted: precision and recall differ here, so swapped
  // denominators would show.
  count_boundaries({true, true, true, false}, {true, true, false, false}, &uneven);
  EXPECT_DOUBLE_EQ(uneven.precision(), 1.0);
  EXPECT_DOUBLE_EQ(uneven.recall(), 0.5);
  EXPECT_DOUBLE_EQ(uneven.f1(), 2 * 0.5 / 1.5);
}

TEST(BoundaryCountsTest, NothingPredictedOrNothingToFindGivesZero) {
  BoundaryCounts counts;
  // The only flags set are on the first character, so every denominator is 0.
  count_boundaries({true, false, false}, {true, false, false}, &counts);
  EXPECT_EQ(counts.precision(), 0.0);
  EXPECT_EQ(counts.recall(), 0.0);
  EXPECT_EQ(counts.f1(), 0.0);
}

TEST(CalibrationTest, ExpectedErrorWeighsEveryBinByItsCount) {
  Calibration calibration(10);
  EXPECT_EQ(calibration.expected_error(), 0.0);
  calibration.add(0.05, false);  // bin 0: |0.05 - 0| x 1/5
  calibration.add(0.15, true);   // bin 1: |0.15 - 1| x 1/5
  calibration.add(0.85, false);  // bin 8: |0.85 - 0| x 1/5
  calibration.add(0.95, true);   // bin 9 with the next: |0.975 - 1| x 2/5
  calibration.add(1.0, true);    // 1.0 falls in the last bin
  // Four terms for five characters, because 0.95 and 1.0 share a bin and are averaged before the
  // gap is taken.
  EXPECT_NEAR(calibration.expected_error(), 0.01 + 0.17 + 0.17 + 0.01, 1e-12);
  EXPECT_EQ(calibration.total(), 5u);
  EXPECT_EQ(calibration.bins()[9].count, 2u);
  EXPECT_EQ(calibration.bins()[9].starts, 2u);

  // Out-of-range probabilities are clamped into the end bins.
  Calibration clamped(10);
  clamped.add(-0.5, false);
  clamped.add(1.5, true);
  EXPECT_EQ(clamped.bins()[0].count, 1u);
  EXPECT_EQ(clamped.bins()[9].count, 1u);
  // Clamping leaves 0 with no start and 1 with a start, so neither end bin has a gap; unclamped
  // sums would give one.
  EXPECT_EQ(clamped.expected_error(), 0.0);
}

TEST(CalibrationTest, SvgPlotsEveryNonEmptyBinAndEscapesTheTitle) {
  Calibration calibration(10);
  calibration.add(0.02, false);
  calibration.add(0.5, true);
  calibration.add(0.97, true);
  const std::string svg = calibration_svg(calibration, "model <a&b>");
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_NE(svg.find("model &lt;a&amp;b&gt;"), std::string::npos);
  // One circle is expected for each of bins 0, 5 and 9; the seven empty bins draw none.
  size_t circles = 0;
  for (size_t at = svg.find("<circle"); at != std::string::npos;
       at = svg.find("<circle", at + 1)) {
    ++circles;
  }
  EXPECT_EQ(circles, 3u);
}

}  // namespace
}  // namespace lumeth
