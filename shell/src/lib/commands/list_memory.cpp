#include "commands/list_memory.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <string_view>

#include "commands/order_runs.h"

namespace quorvel::app_lib::list_delta {
namespace {

// An answer and the list it leaves the page holding.
template <class Row>
struct Answered {
  Json reply;
  SentList<Row> sent;
};

// The new order as pieces against the previous one; null when it is the
// same order.
template <class Row>
Json order_against(const SentList<Row>& previous, const std::vector<Row>& rows) {
  std::vector<std::optional<size_t>> was;
  std::vector<std::string_view> ids;
  was.reserve(rows.size());
  ids.reserve(rows.size());
  for (const Row& row : rows) {
    auto found = previous.index.find(row.id);
    was.push_back(found == previous.index.end() ? std::nullopt : std::optional<size_t>(found->second));
    ids.push_back(row.id);
  }
  return order_runs(was, ids, previous.rows.size());
}

// The answer to a caller holding `previous` (none: it holds nothing this
// side knows of) for the whole list `rows` under the new `token`, in the
// forms ListMemory::answer gives.
template <class Row>
Answered<Row> answer_against(const SentList<Row>* previous, std::vector<Row> rows,
                             std::string token, const ListForm<Row>& form) {
  Answered<Row> out;
  out.sent.token = token;
  Json& reply = out.reply;
  reply["token"] = std::move(token);
  Json changed = Json::array();
  Json whole = Json::array();
  for (const Row& row : rows) {
    if (!previous) {
      whole.push_back(form.record(row));
      continue;
    }
    auto before = previous->index.find(row.id);
    if (before == previous->index.end() || !(previous->rows[before->second] == row)) {
      changed.push_back(form.record(row));
    }
  }
  Json order = previous ? order_against(*previous, rows) : Json(nullptr);
  // The rows move into the kept list only now: its index views their ids.
  out.sent.rows = std::move(rows);
  out.sent.index.reserve(out.sent.rows.size());
  for (size_t at = 0; at < out.sent.rows.size(); ++at)
    out.sent.index.emplace(out.sent.rows[at].id, at);
  if (!previous) {
    reply[form.whole_key] = std::move(whole);
    return out;
  }
  Json gone = Json::array();
  for (const Row& row : previous->rows) {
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

}  // namespace

template <class Row>
ListMemory<Row>::ListMemory(ListForm<Row> form) : form_(form) {
  std::random_device random;
  prefix_ = fmt::format("{:08x}{:08x}", random(), random());
}

template <class Row>
Result<Json> ListMemory<Row>::answer(std::string_view space_id, std::string_view list,
                                     const std::shared_ptr<const void>& owner,
                                     const std::optional<std::string>& since,
                                     const std::string& stamp,
                                     const std::function<Result<std::vector<Row>>()>& read) {
  std::lock_guard lock(mutex_);
  // Lists of spaces that are no longer running go first: nothing can ask
  // against them any more.
  std::erase_if(kept_, [](const auto& entry) { return entry.second.owner.expired(); });
  std::pair<std::string, std::string> key(space_id, list);
  auto found = kept_.find(key);
  Kept* previous = nullptr;
  if (found != kept_.end() && since && found->second.sent.token == *since &&
      found->second.owner.lock() == owner) {
    previous = &found->second;
  }
  std::string token = fmt::format("{}.{}", prefix_, next_++);
  if (previous && previous->stamp == stamp) {
    Json reply;
    reply["token"] = token;
    reply["since"] = std::move(previous->sent.token);
    reply["unchanged"] = true;
    previous->sent.token = std::move(token);
    return reply;
  }
  QV_ASSIGN(std::vector<Row> rows, read());
  Answered<Row> answered = answer_against(previous ? &previous->sent : nullptr, std::move(rows),
                                          std::move(token), form_);
  Kept kept{owner, stamp, std::move(answered.sent)};
  if (found != kept_.end()) {
    found->second = std::move(kept);
  } else {
    kept_.emplace(std::move(key), std::move(kept));
  }
  return std::move(answered.reply);
}

template <class Row>
void ListMemory<Row>::keep_only(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first.first != space_id; });
}

template <class Row>
size_t ListMemory<Row>::kept_for_tests() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

template class ListMemory<repo::TaskRow>;

}  // namespace quorvel::app_lib::list_delta
