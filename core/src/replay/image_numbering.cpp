#include "replay/image_numbering.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "replay/log_index.h"

namespace quorvel::replay {

OpResult<std::optional<EffectiveSeqs>> effective_seqs(db::Connection& conn,
                                                      std::string_view item_id) {
  OP_ASSIGN(std::vector<LoggedImageAdd> adds, as_local(logged_image_adds(conn, item_id)));
  if (adds.empty()) return std::optional<EffectiveSeqs>{};

  int64_t smallest = std::numeric_limits<int64_t>::max();
  for (const auto& add : adds) smallest = std::min(smallest, add.seq);
  // Below every seq, so the first op always keeps its own number.
  const int64_t floor =
      smallest == std::numeric_limits<int64_t>::min() ? smallest : smallest - 1;

  EffectiveSeqs result;
  result.high = floor;
  std::unordered_set<int64_t> taken;
  for (auto& add : adds) {
    int64_t number = add.seq;
    if (number <= floor || taken.contains(number)) {
      if (result.high >= MAX_IMAGE_SEQ) {
        return rejected(fmt::format("「图N」有效编号超上限 {}(撞号顺延)", MAX_IMAGE_SEQ));
      }
      number = result.high + 1;
    }
    taken.insert(number);
    result.high = std::max(result.high, number);
    // A second add of one image replaces the entry; both numbers stay taken.
    result.numbers[add.image_id] = {number, std::move(add.hlc)};
  }
  return std::optional<EffectiveSeqs>{std::move(result)};
}

OpResult<std::vector<Renumber>> reconcile_item_images(db::Connection& conn,
                                                      std::string_view item_id) {
  OP_ASSIGN(std::optional<EffectiveSeqs> seqs, effective_seqs(conn, item_id));
  if (!seqs) return std::vector<Renumber>{};

  auto raised = conn.execute_cached(
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2) "
      "ON CONFLICT(item_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)",
      item_id, seqs->high);
  if (!raised) return db_err(fmt::format("「图N」编号水位推平失败({})", item_id), raised.error());

  std::vector<Renumber> renumbers;
  int64_t max_row_seq = 0;
  {
    auto stmt = conn.prepare_cached("SELECT id, seq FROM item_image WHERE item_id = ?1");
    if (!stmt) return local(stmt.error());
    if (auto bound = stmt->bind_all(item_id); !bound) return local(bound.error());
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return local(has_row.error());
      if (!*has_row) break;
      std::string image_id = stmt->column_text(0);
      int64_t row_seq = stmt->column_int64(1);
      max_row_seq = std::max(max_row_seq, row_seq);
      auto effective = seqs->numbers.find(image_id);
      // A row that no image_add names keeps its number.
      if (effective == seqs->numbers.end() || effective->second.first == row_seq) continue;
      renumbers.push_back(
          Renumber{std::move(image_id), effective->second.second, row_seq, effective->second.first});
    }
  }

  // Reported largest new number first. Numbers can move down as well as up
  // (an add that collided before may find its own number free again when
  // an earlier add pushes the image that held it further up), so no order
  // of single moves is safe: every moving row is first parked above every
  // number in play, then put at its new number. The new numbers are
  // distinct and no row that stays holds one, so the second pass cannot
  // collide unless the item has a row that no image_add names.
  std::stable_sort(renumbers.begin(), renumbers.end(),
                   [](const Renumber& a, const Renumber& b) { return a.new_seq > b.new_seq; });
  const int64_t parking = std::max(max_row_seq, seqs->high);
  auto move_row = [&](const Renumber& r, int64_t to) -> OpStatus {
    auto moved = conn.execute_cached("UPDATE item_image SET seq = ?1 WHERE id = ?2", to, r.image_id);
    if (!moved) {
      return db_err(fmt::format("「图N」顺延改号失败({} {}→{})", r.image_id, r.old_seq, r.new_seq),
                    moved.error());
    }
    return {};
  };
  if (renumbers.size() > 1) {
    for (size_t i = 0; i < renumbers.size(); ++i) {
      OP_TRY(move_row(renumbers[i], parking + 1 + static_cast<int64_t>(i)));
    }
  }
  for (const auto& r : renumbers) OP_TRY(move_row(r, r.new_seq));
  return renumbers;
}

}  // namespace quorvel::replay
