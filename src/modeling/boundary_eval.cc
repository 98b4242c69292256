/*
 * Turns per-character word-start flags and probabilities into scores. Counts are summed line by
 * line into one BoundaryCounts and divided only when a score is asked for, so long lines weigh
 * more than short ones. Calibration likewise keeps just sums per bin, from which the error and the
 * SVG's points are computed on demand. calibration_svg only reads a Calibration, so everything
 * must be added before it is called.
 */
#include "modeling/boundary_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumeth {
namespace {

double ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::string number(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Works byte by byte: the bytes of a multi-byte UTF-8 character are all 0x80 or above, so none is
// mistaken for markup.
std::string escape_xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

double BoundaryCounts::precision() const { return ratio(correct, predicted); }
double BoundaryCounts::recall() const { return ratio(correct, gold); }
double BoundaryCounts::f1() const {
  const double p = precision();
  const double r = recall();
  // The guard covers the case of no correct boundary, where both are 0. With p = 1 and r = 0.5 the
  // result is 1 / 1.5, about 0.667.
  return p + r == 0 ? 0.0 : 2 * p * r / (p + r);
}

void count_boundaries(const std::vector<bool>& gold,
                      const std::vector<bool>& predicted,
                      BoundaryCounts* counts) {
  // With unequal lengths the surplus flags are ignored, which keeps the index inside both vectors.
  const size_t n = std::min(gold.size(), predicted.size());
  // Lines of zero or one character add nothing, as the loop body never runs.
  for (size_t i = 1; i < n; ++i) {
    counts->gold += gold[i];
    counts->predicted += predicted[i];
    counts->correct += gold[i] && predicted[i];
  }
}

// At least one bin exists even for a count of 0 or less; add() relies on this when it indexes the
// last bin.
Calibration::Calibration(int bins) : bins_(std::max(bins, 1)) {}

void Calibration::add(double probability, bool word_start) {
  // Written as a negation because every comparison with NaN is false; a plain `< 0` would let NaN
  // reach the cast to an index.
  if (!(probability >= 0)) probability = 0;  // NaN too
  if (probability > 1) probability = 1;
  const size_t count = bins_.size();
  // Truncation makes a bin include its lower edge but not its upper one: with 10 bins, 0.37 gives
  // 3.7 and so bin 3.
  size_t index = static_cast<size_t>(probability * static_cast<double>(count));
  if (index >= count) index = count - 1;  // P(B) = 1 falls in the last bin
  Bin& bin = bins_[index];
  ++bin.count;
  bin.probability_sum += probability;
  bin.starts += word_start;
  ++total_;
}

double Calibration::expected_error() const {
  if (total_ == 0) return 0;
  double error = 0;
  for (const Bin& bin : bins_) {
    if (bin.count == 0) continue;
    const double n = static_cast<double>(bin.count);
    // A bin with 4 of 10 characters, probability sum 1.2 and 2 starts adds 0.4 x |0.3 - 0.5| =
    // 0.08.
    error += n / static_cast<double>(total_) *
             std::fabs(bin.probability_sum / n - static_cast<double>(bin.starts) / n);
  }
  return error;
}

std::string calibration_svg(const Calibration& calibration,
                            const std::string& title) {
  // A 400 x 400 plot area with a 120 high histogram below it.
  const double left = 70, top = 50, size = 400, gap = 60, hist = 120;
  const double width = left + size + 30;
  const double height = top + size + gap + hist + 50;
  // Both map a value in [0, 1] to pixels; y is flipped because SVG's y axis points down. x(0.5) is
  // 270.0 and y(0.25) is 350.0.
  const auto x = [&](double v) { return number(left + v * size, 1); };
  const auto y = [&](double v) { return number(top + (1 - v) * size, 1); };
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width, 0) +
         "\" height=\"" + number(height, 0) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(width / 2, 0) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">" +
         escape_xml(title) + "</text>\n";
  svg += "<text x=\"" + number(width / 2, 0) + "\" y=\"40\" text-anchor=\"middle\">ECE " +
         number(calibration.expected_error(), 4) + " over " +
         std::to_string(calibration.total()) + " characters</text>\n";
  // Frame, grid and axis labels.
  svg += "<rect x=\"" + x(0) + "\" y=\"" + y(1) + "\" width=\"" + number(size, 0) +
         "\" height=\"" + number(size, 0) + "\" fill=\"none\" stroke=\"black\"/>\n";
  // Counting in integers avoids accumulated rounding in the ticks. The lines at 0 and 10 are left
  // out since the frame already draws them.
  for (int i = 0; i <= 10; ++i) {
    const double v = i / 10.0;
    if (i > 0 && i < 10) {
      svg += "<line x1=\"" + x(v) + "\" y1=\"" + y(0) + "\" x2=\"" + x(v) + "\" y2=\"" +
             y(1) + "\" stroke=\"#ddd\"/>\n";
      svg += "<line x1=\"" + x(0) + "\" y1=\"" + y(v) + "\" x2=\"" + x(1) + "\" y2=\"" +
             y(v) + "\" stroke=\"#ddd\"/>\n";
    }
    svg += "<text x=\"" + x(v) + "\" y=\"" + number(top + size + 15, 1) +
           "\" text-anchor=\"middle\">" + number(v, 1) + "</text>\n";
    svg += "<text x=\"" + number(left - 6, 1) + "\" y=\"" + number(top + (1 - v) * size + 4, 1) +
           "\" text-anchor=\"end\">" + number(v, 1) + "</text>\n";
  }
  // On this diagonal the mean prediction equals the share of starts, so a curve below it means
  // probabilities that are too high.
  svg += "<line x1=\"" + x(0) + "\" y1=\"" + y(0) + "\" x2=\"" + x(1) + "\" y2=\"" + y(1) +
         "\" stroke=\"gray\" stroke-dasharray=\"4 4\"/>\n";
  svg += "<text x=\"" + number(left + size / 2, 1) + "\" y=\"" + number(top + size + 30, 1) +
         "\" text-anchor=\"middle\">mean predicted P(B)</text>\n";
  svg += "<text transform=\"translate(" + number(left - 40, 1) + "," + number(top + size / 2, 1) +
         ") rotate(-90)\" text-anchor=\"middle\">share of gold word starts</text>\n";

  // The reliability curve.
  std::string points;
  // Points sit at a bin's mean probability, not its centre. Skipping empty bins avoids dividing by
  // zero.
  for (const Calibration::Bin& bin : calibration.bins()) {
    if (bin.count == 0) continue;
    const double n = static_cast<double>(bin.count);
    const std::string cx = x(bin.probability_sum / n);
    const std::string cy = y(static_cast<double>(bin.starts) / n);
    points += cx + "," + cy + " ";
    svg += "<circle cx=\"" + cx + "\" cy=\"" + cy + "\" r=\"4\" fill=\"#1f77b4\"/>\n";
  }
  if (!points.empty()) {
    points.pop_back();
    svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\"/>\n";
  }

  // Histogram of the bins on a log scale, since the end bins hold nearly all.
  const std::vector<Calibration::Bin>& bins = calibration.bins();
  const double hist_top = top + size + gap;
  // Starting at 1 keeps the scale above 0 when all bins are empty.
  uint64_t most = 1;
  for (const Calibration::Bin& bin : bins) most = std::max(most, bin.count);
  const double scale = std::log10(static_cast<double>(most) + 1);
  const double bar = size / static_cast<double>(bins.size());
  for (size_t i = 0; i < bins.size(); ++i) {
    // The + 1 gives a bin with a single character a visible bar. If the fullest bin holds 999, the
    // scale is 3 and a bin of 9 is 120 x 1 / 3 = 40 high.
    const double h = bins[i].count == 0
                         ? 0
                         : hist * std::log10(static_cast<double>(bins[i].count) + 1) / scale;
    // A bar's y is its top edge, so subtracting h makes it stand on the common baseline. Ten bins
    // give slots of 40, with bars 38 wide.
    svg += "<rect x=\"" + number(left + i * bar + 1, 1) + "\" y=\"" +
           number(hist_top + hist - h, 1) + "\" width=\"" + number(bar - 2, 1) +
           "\" height=\"" + number(h, 1) + "\" fill=\"#aec7e8\"/>\n";
    svg += "<text x=\"" + number(left + (i + 0.5) * bar, 1) + "\" y=\"" +
           number(hist_top + hist + 14, 1) + "\" text-anchor=\"middle\" font-size=\"10\">" +
           std::to_string(bins[i].count) + "</text>\n";
  }
  svg += "<text x=\"" + number(left, 1) + "\" y=\"" + number(hist_top - 6, 1) +
         "\" font-size=\"10\">characters per bin (log scale)</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace lumeth
