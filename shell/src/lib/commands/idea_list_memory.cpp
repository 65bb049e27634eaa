#include "commands/idea_list_memory.h"

#include <random>

#include <fmt/format.h>

#include "commands/records.h"

namespace quorvel::app_lib::idea_delta {
namespace {

// The new order as pieces against the previous one; null when it is the
// same order.
Json order_against(const SentList& previous, const std::vector<repo::OrganizedRow>& rows) {
  bool same = rows.size() == previous.rows.size();
  for (size_t at = 0; same && at < rows.size(); ++at) same = rows[at].id == previous.rows[at].id;
  if (same) return nullptr;
  Json pieces = Json::array();
  int64_t run_from = -1;
  int64_t run_count = 0;
  auto close_run = [&] {
    if (run_count > 0) pieces.push_back(Json::array({run_from, run_count}));
    run_count = 0;
  };
  for (const repo::OrganizedRow& row : rows) {
    auto found = previous.index.find(row.id);
    if (found == previous.index.end()) {
      close_run();
      pieces.push_back(row.id);
    } else if (run_count > 0 && static_cast<int64_t>(found->second) == run_from + run_count) {
      ++run_count;
    } else {
      close_run();
      run_from = static_cast<int64_t>(found->second);
      run_count = 1;
    }
  }
  close_run();
  return pieces;
}

}  // namespace

Answered answer_against(const SentList* previous, std::vector<repo::OrganizedRow> rows, std::string token) {
  Answered out;
  out.sent.token = token;
  Json& reply = out.reply;
  reply["token"] = std::move(token);
  Json changed = Json::array();
  Json whole = Json::array();
  for (const repo::OrganizedRow& row : rows) {
    if (!previous) {
      whole.push_back(records::processed_item(row));
      continue;
    }
    auto before = previous->index.find(row.id);
    if (before == previous->index.end() || !(previous->rows[before->second] == row)) {
      changed.push_back(records::processed_item(row));
    }
  }
  Json order = previous ? order_against(*previous, rows) : Json(nullptr);
  // The rows move into the kept list only now: its index views their ids.
  out.sent.rows = std::move(rows);
  out.sent.index.reserve(out.sent.rows.size());
  for (size_t at = 0; at < out.sent.rows.size(); ++at) out.sent.index.emplace(out.sent.rows[at].id, at);
  if (!previous) {
    reply["ideas"] = std::move(whole);
    return out;
  }
  Json gone = Json::array();
  for (const repo::OrganizedRow& row : previous->rows) {
    if (!out.sent.index.contains(row.id)) gone.push_back(row.id);
  }
  reply["since"] = previous->token;
  if (changed.empty() && gone.empty() && order.is_null()) {
    reply["unchanged"] = true;
    return out;
  }
  reply["changed"] = std::move(changed);
  reply["gone"] = std::move(gone);
  reply["order"] = std::move(order);
  return out;
}

IdeaListMemory::IdeaListMemory() {
  std::random_device random;
  prefix_ = fmt::format("{:08x}{:08x}", random(), random());
}

Json IdeaListMemory::answer(std::string_view space_id, const std::shared_ptr<const void>& owner,
                            const std::optional<std::string>& since, std::vector<repo::OrganizedRow> rows) {
  std::lock_guard lock(mutex_);
  // Lists of spaces that are no longer running go first: nothing can ask
  // against them any more.
  std::erase_if(kept_, [](const auto& entry) { return entry.second.owner.expired(); });
  auto found = kept_.find(space_id);
  const SentList* previous = nullptr;
  if (found != kept_.end() && since && found->second.sent.token == *since &&
      found->second.owner.lock() == owner) {
    previous = &found->second.sent;
  }
  Answered answered = answer_against(previous, std::move(rows), fmt::format("{}.{}", prefix_, next_++));
  Kept kept{owner, std::move(answered.sent)};
  if (found != kept_.end()) {
    found->second = std::move(kept);
  } else {
    kept_.emplace(std::string(space_id), std::move(kept));
  }
  return std::move(answered.reply);
}

void IdeaListMemory::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first != space_id; });
}

size_t IdeaListMemory::kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace quorvel::app_lib::idea_delta
