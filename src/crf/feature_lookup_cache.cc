// The lookup tables kept in and restored from the lookup cache: plans,
// token tables and tuple tables, each checked as it is read back.
#include "crf/feature_lookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// Writes plans, columns, shapes and strings as bare numbers and byte blocks with no tags, so the
// order here is the format: restore() reads the same sequence, and a field added, dropped or moved
// here must change there too. What can be derived, such as a shape's seed and the zero weights, is
// not written but computed again on reading.
void FeatureLookup::save(CacheWriter* out) const {
  out->bytes(source_);
  for (const std::vector<Plan>& plans : plans_) {
    out->number(plans.size());
    for (const Plan& plan : plans) {
      out->number(static_cast<uint64_t>(plan.mode));
      out->number(plan.inline_weights);
      out->number(plan.places);
      for (size_t j = 0; j < TokenTuple::kMaxTokens; ++j) {
        // Going through uint32_t keeps a negative offset within 32 bits: -1 is written as
        // 4294967295, which restore() turns back into -1.
        out->number(static_cast<uint32_t>(plan.rows[j]));
        out->number(plan.columns[j]);
      }
      out->number(plan.cell);
      out->number(plan.shape);
      out->number(plan.base_id);
    }
  }
  out->number(columns_.size());
  for (const Column& column : columns_) {
    out->number(column.column);
    out->number(column.vocabulary.size());
    out->bytes(column.vocabulary.slot_bytes());
    out->bytes(column.vocabulary.key_bytes());
    // Distances start at 1, since distance 0 is not past the edge; entry 0 is neither written nor
    // read back.
    for (int k = 1; k <= FeatureTemplates::kMaxRowOffset; ++k) {
      out->number(column.before_ids[k]);
      out->number(column.after_ids[k]);
    }
    out->number(column.singles);
    out->bytes({reinterpret_cast<const char*>(column.dense.data()),
                column.dense.size() * sizeof(float)});
    out->number(column.hashed);
  }
  out->number(shapes_.size());
  for (const Shape& shape : shapes_) {
    out->number(static_cast<uint64_t>(shape.kind));
    out->number(shape.places);
    for (size_t j = 0; j < TokenTuple::kMaxTokens; ++j) {
      out->number(static_cast<uint32_t>(shape.rows[j]));
      out->number(shape.columns[j]);
    }
    out->number(shape.number);
    out->number(shape.templates.size());
    for (uint32_t t : shape.templates) out->number(t);
    // A shape with one template fills only the narrow table, any other only the wide one. Both
    // blocks are written regardless, the unused one empty, so the reader finds the same layout for
    // each shape.
    const bool narrow = shape.templates.size() == 1;
    out->number(narrow ? shape.narrow.size() : shape.wide.size());
    out->bytes(narrow ? shape.narrow.slot_bytes() : std::string_view());
    out->bytes(narrow ? std::string_view() : shape.wide.slot_bytes());
  }
  out->bytes(strings_.slot_bytes());
  out->bytes(strings_.key_bytes());
  out->number(strings_.size());
}

// Rebuilds the parts in the order save() wrote them. Plans come before the columns and shapes they
// point into, so at first their fields are only read, and the last loop compares them with the
// templates, columns and shapes once all are there. Tests that need whole tables are queued in
// `checks` on the way.
bool FeatureLookup::restore(CacheReader* in, size_t labels, size_t weights,
                            size_t xsize, RegionChecks* checks,
                            std::string* error) {
  *this = FeatureLookup();
  // Every failure leaves through here, so a caller never sees a half-filled lookup, only an empty
  // one and a message.
  auto broken = [&](const char* what) {
    *this = FeatureLookup();
    *error = std::string("lookup cache is broken: ") + what;
    return false;
  };
  source_ = std::string(in->bytes());
  if (in->failed()) return broken("truncated");
  std::string message;
  if (!templates_.parse(source_, &message)) return broken("bad templates");
  // The test for a negative column comes first because the cast would turn it into a huge number
  // and refuse templates that read no column. With xsize 2, columns 0 and 1 pass and 2 fails.
  if (templates_.max_column() >= 0 &&
      static_cast<size_t>(templates_.max_column()) >= xsize) {
    return broken("a template reads beyond the columns");
  }
  // The longest span is a bigram feature's, labels * labels. With one label that is 1, but a cell
  // is two floats wide, so at least two zeros are kept.
  zeros_.assign(std::max<size_t>(labels * labels, 2), 0.0f);
  // A base id's slots must lie inside the weights.
  auto id_fits = [weights](uint32_t id, size_t span) {
    // Testing id <= weights first keeps the subtraction from wrapping, and nothing is added that
    // could overflow. With 10 weights and a span of 4, id 6 fits, id 7 does not, and id 11 fails
    // the first test.
    return id == kNoFeature || (id <= weights && span <= weights - id);
  };
  constexpr uint64_t kMax32 = 0xFFFFFFFFu;
  constexpr int kMaxRow = FeatureTemplates::kMaxRowOffset;
  for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
    std::vector<Plan>& plans = plans_[kind == TemplateKind::kUnigram ? 0 : 1];
    const size_t count = in->number(templates_.count(kind));
    if (in->failed() || count != templates_.count(kind)) {
      return broken("plans do not match the templates");
    }
    plans.resize(count);
    for (Plan& plan : plans) {
      // 3 is the value of kText, the last Mode; a mode added after it needs a higher limit here.
      plan.mode = static_cast<Plan::Mode>(in->number(3));
      plan.inline_weights = in->number(1) != 0;
      plan.places = static_cast<uint32_t>(in->number(TokenTuple::kMaxTokens));
      for (size_t j = 0; j < TokenTuple::kMaxTokens; ++j) {
        plan.rows[j] = static_cast<int32_t>(static_cast<uint32_t>(in->number(kMax32)));
        plan.columns[j] = static_cast<uint32_t>(in->number(kMax32));
      }
      plan.cell = static_cast<uint32_t>(in->number(kMax32));
      plan.shape = static_cast<uint32_t>(in->number(kMax32));
      plan.base_id = static_cast<uint32_t>(in->number(kMax32));
    }
  }
  const size_t column_count = in->number(TokenTuple::kMaxTokens * 64);
  // Also catches failures from the plan fields above, which are not tested one by one, and comes
  // before the count is used to size columns_.
  if (in->failed()) return broken("truncated");
  columns_.resize(column_count);
  for (Column& column : columns_) {
    column.column = static_cast<uint32_t>(in->number(xsize == 0 ? 0 : xsize - 1));
    // Without columns no index is valid, not even the 0 that the limit above lets through, so the
    // read is failed by hand.
    if (xsize == 0) in->fail();
    const uint64_t words = in->number(kMax32);
    const std::string_view slots = in->bytes();
    const std::string_view keys = in->bytes();
    // Token ids index the dense tables, which have a row per token.
    if (in->failed() ||
        !column.vocabulary.view(
            slots, keys, words, checks,
            [words](std::string_view, uint32_t id) { return id < words; })) {
      return broken("bad token vocabulary");
    }
    for (int k = 1; k <= kMaxRow; ++k) {
      column.before_ids[k] = static_cast<uint32_t>(in->number(kMax32));
      column.after_ids[k] = static_cast<uint32_t>(in->number(kMax32));
    }
    column.singles = static_cast<uint32_t>(in->number(kShapeCells * 64));
    const std::string_view dense = in->array<float>();
    column.hashed = in->number(1) != 0;
    if (in->failed()) return broken("truncated");
    // Dense tables have a row per token and one for unknown tokens.
    bool ids_fit = true;
    for (int k = 1; k <= kMaxRow; ++k) {
      ids_fit &= column.before_ids[k] < words || column.before_ids[k] == kUnknownToken;
      ids_fit &= column.after_ids[k] < words || column.after_ids[k] == kUnknownToken;
    }
    if (!ids_fit) return broken("token id beyond its vocabulary");
    // With 1000 words and 3 singles this is 1001 * 3 * 2 = 6006 floats. The limits on words and
    // singles keep the 64-bit product from overflowing.
    const size_t expected = column.singles == 0 ? 0 : (words + 1) * column.singles * 2;
    if (dense.size() != expected * sizeof(float)) {
      return broken("dense table of the wrong size");
    }
    // Read in place; the base ids in it are checked with the body.
    column.dense.view(reinterpret_cast<const float*>(dense.data()), expected);
  }
  // Each shape owns the cell of at least one plan, so there cannot be more shapes than plans.
  // Testing this before the resize keeps a damaged count from asking for a huge allocation.
  const size_t shape_count = in->number(kMax32);
  if (in->failed() ||
      shape_count > plans_[0].size() + plans_[1].size()) {
    return broken("too many shapes");
  }
  shapes_.resize(shape_count);
  for (size_t k = 0; k < shapes_.size(); ++k) {
    Shape& shape = shapes_[k];
    shape.kind = in->number(1) == 0 ? TemplateKind::kUnigram : TemplateKind::kBigram;
    shape.places = static_cast<uint32_t>(in->number(TokenTuple::kMaxTokens));
    for (size_t j = 0; j < TokenTuple::kMaxTokens; ++j) {
      shape.rows[j] = static_cast<int32_t>(static_cast<uint32_t>(in->number(kMax32)));
      shape.columns[j] = static_cast<uint32_t>(in->number(kMax32));
    }
    shape.number = static_cast<uint32_t>(in->number(kMax32 - 1));
    shape.seed = TupleHash::seed(shape.number);
    const size_t cells = in->number(kShapeCells);
    // The limit on cells also keeps the loops over cell_check below inside its fixed arrays.
    if (in->failed() || cells == 0) return broken("bad shape");
    shape.templates.resize(cells);
    for (uint32_t& t : shape.templates) {
      t = static_cast<uint32_t>(in->number(kMax32));
      // Tested at once because the cell checks below index the plans with it.
      if (t >= plans(shape.kind).size()) return broken("bad shape");
    }
    const size_t keys = in->number(kMax32);
    const std::string_view narrow = in->bytes();
    const std::string_view wide = in->bytes();
    if (in->failed()) return broken("truncated");
    // Cells that hold base ids must name slots inside the weights. The plans
    // are checked against the shape below, before any check runs.
    struct CellCheck {
      bool ids[kShapeCells];
      size_t spans[kShapeCells];
    } cell_check = {};
    for (size_t c = 0; c < cells; ++c) {
      cell_check.ids[c] = !plans(shape.kind)[shape.templates[c]].inline_weights;
      cell_check.spans[c] =
          shape.kind == TemplateKind::kUnigram ? labels : labels * labels;
    }
    // Cell c starts at float 2 * c, and a base id is the bit pattern of its first float, copied
    // out rather than converted. Cells with inline weights are skipped, as any floats may stand
    // there. The captures are copies because the check can run after this loop's locals are gone.
    auto payload_ok = [cell_check, cells, id_fits](const float* payload) {
      for (size_t c = 0; c < cells; ++c) {
        if (!cell_check.ids[c]) continue;
        uint32_t id;
        std::memcpy(&id, &payload[2 * c], sizeof(id));
        if (!id_fits(id, cell_check.spans[c])) return false;
      }
      return true;
    };
    // The table the shape does not use stays empty.
    const bool viewed = cells == 1
        ? wide.empty() && shape.narrow.view(narrow, keys, checks, payload_ok)
        : narrow.empty() && shape.wide.view(wide, keys, checks, payload_ok);
    if (!viewed) return broken("bad tuple table");
    // The number seeds the hashes of the shape's tuples, so tying it to the index gives no two
    // shapes the same number.
    if (shape.places == 0 || shape.number != k) return broken("bad shape");
    // A FeatureFinder keeps token hashes only for columns marked hashed, so a shape may read no
    // others.
    for (size_t j = 0; j < shape.places; ++j) {
      if (shape.columns[j] >= columns_.size() ||
          !columns_[shape.columns[j]].hashed) {
        return broken("shape reads an unknown column");
      }
    }
    // Each cell belongs to one plan of the shape's kind.
    for (size_t c = 0; c < cells; ++c) {
      const Plan& plan = plans(shape.kind)[shape.templates[c]];
      // Since a plan names just one cell, this also refuses a template listed in two cells.
      if (plan.mode != Plan::Mode::kTuple || plan.shape != k || plan.cell != c) {
        return broken("shape and plan disagree");
      }
    }
  }
  const std::string_view string_slots = in->bytes();
  const std::string_view string_keys = in->bytes();
  const size_t string_count = in->number(kMax32);
  // Bytes left over after the last field mean that the layout is not the expected one, so they
  // count as damage too.
  if (!in->at_end() ||
      !strings_.view(string_slots, string_keys, string_count, checks,
                     [id_fits, labels](std::string_view key, uint32_t id) {
                       // id_fits accepts kNoFeature, which is right for an empty cell but not
                       // here, where each string must name a feature.
                       return id != kNoFeature &&
                              id_fits(id, feature_span(key, labels));
                     })) {
    return broken("bad feature string index");
  }

  // Every plan as its template reads, every cell inside its table.
  for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
    const size_t span = kind == TemplateKind::kUnigram ? labels : labels * labels;
    const std::vector<Plan>& list = plans(kind);
    for (size_t t = 0; t < list.size(); ++t) {
      const Plan& plan = list[t];
      // A cell has room for two weights. With two labels, unigram features (span 2) are inline and
      // bigram features (span 4) hold base ids. A wrong flag would also have made the cell checks
      // queued above skip base ids.
      if (plan.inline_weights != (span <= 2)) return broken("bad plan");
      if (plan.mode == Plan::Mode::kConstant) {
        if (!id_fits(plan.base_id, span)) return broken("feature beyond the weights");
        continue;
      }
      if (plan.mode == Plan::Mode::kText) continue;
      if (plan.places != templates_.macro_count(kind, t)) return broken("bad plan");
      for (size_t j = 0; j < plan.places; ++j) {
        if (plan.columns[j] >= columns_.size() ||
            plan.rows[j] != templates_.macro_row(kind, t, j) ||
            static_cast<int>(columns_[plan.columns[j]].column) !=
                templates_.macro_column(kind, t, j)) {
          return broken("plan and template disagree");
        }
      }
      if (plan.mode == Plan::Mode::kDense) {
        const Column& column = columns_[plan.columns[0]];
        if (plan.places != 1 || plan.cell >= column.singles) {
          return broken("bad dense plan");
        }
        if (!plan.inline_weights) {
          // Pieces end where they may, not with rows: the place within a row
          // is carried from one to the next.
          const std::string_view bytes(
              reinterpret_cast<const char*>(column.dense.data()),
              column.dense.size() * sizeof(float));
          const size_t row_size = 2 * column.singles;
          // Held by shared pointer so that the count lasts from one call to the next, even if the
          // check is copied. It is right only if the pieces come in order and hold whole floats.
          auto seen = std::make_shared<size_t>(0);  // floats before the piece
          const size_t cell = 2 * plan.cell;
          checks->add(bytes, [seen, row_size, cell, span, id_fits](std::string_view piece) {
            // Example: with 3 singles a row is 6 floats, and plan cell 1 starts at float 2 of
            // each. For a piece starting at float 10, (2 + 6 - 4) % 6 = 4, so the first id read is
            // at float 14, which is 2 * 6 + 2.
            const size_t first = *seen;
            const size_t n = piece.size() / sizeof(float);
            *seen += n;
            // The first float of the cell's column at or after `first`.
            for (size_t at = first + (cell + row_size - first % row_size) % row_size;
                 at < first + n; at += row_size) {
              uint32_t id;
              std::memcpy(&id, piece.data() + (at - first) * sizeof(float), sizeof(id));
              if (!id_fits(id, span)) return false;
            }
            return true;
          });
        }
        continue;
      }
      if (plan.shape >= shapes_.size()) return broken("bad tuple plan");
      const Shape& shape = shapes_[plan.shape];
      // The shape loop went from cells to plans; this goes from plans to cells, so a kTuple plan
      // that no shape lists is refused as well.
      if (shape.kind != kind || shape.places != plan.places ||
          plan.cell >= shape.templates.size() || shape.templates[plan.cell] != t) {
        return broken("shape and plan disagree");
      }
      // A shape's rows count from its first macro: plans with rows -1, 0 and 0, 1 both match a
      // shape with rows 0, 1.
      for (size_t j = 0; j < plan.places; ++j) {
        if (shape.columns[j] != plan.columns[j] ||
            shape.rows[j] != plan.rows[j] - plan.rows[0]) {
          return broken("shape and plan disagree");
        }
      }
    }
  }
  return true;
}

}  // namespace lumeth
