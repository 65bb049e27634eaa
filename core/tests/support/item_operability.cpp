/*
 * Checks that every row of `items` is shown in exactly one of the page lists, then drives each
 * item through the operations of the place it stands in. A Run carries one item's last confirmed
 * place: ops_for_place picks the sequence by it, step reports refusals and landed_in checks and
 * updates the place after a move. The sequences end in a purge, so the space is used up by the
 * check. A refusal or wrong landing ends that item's sequence and is recorded as a test failure,
 * and the next item still gets its turn. The strict battery runs last, on what the operations left
 * behind.
 */
#include "support/item_operability.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "board/gate/gate.h"
#include "board/seed_columns.h"
#include "db/text_column.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/promotion.h"
#include "repo/ideas.h"
#include "repo/tasks.h"
#include "sync/boot/battery.h"
#include "task/lifecycle.h"
#include "task/moves.h"
#include "task/tasks.h"

namespace quorvel::testing {
namespace {

// The lists of the pages, one per place an item can be shown in.
enum class Place { Inbox, Filed, Board, TaskBin, IdeaTrash, Sealed, Nowhere };

const char* place_name(Place place) {
  switch (place) {
    case Place::Inbox: return "inbox";
    case Place::Filed: return "filed ideas";
    case Place::Board: return "board";
    case Place::TaskBin: return "task recycle bin";
    case Place::IdeaTrash: return "idea recycle bin";
    case Place::Sealed: return "sealed book";
    case Place::Nowhere: return "no list";
  }
  return "?";
}

// A failed read throws instead of recording a failure, so it ends the whole check; it can't pass
// for an empty list.
template <class T>
T listed(Result<T> rows, std::string_view what) {
  if (!rows) throw std::runtime_error(fmt::format("{}: {}", what, rows.error().message));
  return std::move(rows).value();
}

// The ids one list shows.
std::vector<std::string> shown_in(db::Connection& conn, Place place) {
  std::vector<std::string> ids;
  // Generic because the lists may hold different row types; a row only needs an `id`.
  auto take = [&](const auto& rows) {
    for (const auto& row : rows) ids.push_back(row.id);
  };
  switch (place) {
    case Place::Inbox: take(listed(repo::inbox_items(conn), "inbox")); break;
    case Place::Filed: take(listed(repo::filed_items(conn), "filed")); break;
    case Place::Board: take(listed(repo::list_tasks(conn), "board")); break;
    case Place::TaskBin: take(listed(repo::archived_tasks(conn), "task bin")); break;
    case Place::IdeaTrash: take(listed(repo::idea_trash(conn), "idea bin")); break;
    case Place::Sealed: take(listed(repo::sealed_tasks(conn), "sealed")); break;
    case Place::Nowhere: break;
  }
  return ids;
}

// Nowhere is left out because it has no list to read. A place missing here would make its items
// count as listed zero times.
constexpr Place kLists[] = {Place::Inbox,   Place::Filed,     Place::Board,
                            Place::TaskBin, Place::IdeaTrash, Place::Sealed};

// Every item's places, by what each list shows.
std::map<std::string, std::vector<Place>> places(db::Connection& conn) {
  // Holds one entry per appearance: an item in both the inbox and the board gets two, and so does
  // one shown twice in the same list. An item shown nowhere has no key.
  std::map<std::string, std::vector<Place>> out;
  for (Place place : kLists) {
    for (const std::string& id : shown_in(conn, place)) out[id].push_back(place);
  }
  return out;
}

bool shows(db::Connection& conn, Place place, const std::string& id) {
  auto ids = shown_in(conn, place);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where the item stands now; every list is read, so only for an item whose
// place is not known (after unsealing).
Place place_of(db::Connection& conn, const std::string& id) {
  auto all = places(conn);
  auto found = all.find(id);
  // An item shown in two lists also gives Nowhere, so ops_for_place reports it and does not pick
  // one of the places.
  if (found == all.end() || found->second.size() != 1) return Place::Nowhere;
  return found->second.front();
}

// Borrows everything but `place`; `id` refers into the caller's vector, which must outlive the
// Run.
struct Run {
  db::Connection& conn;
  clock::Clock& clock;
  std::string_view who;
  const std::string& id;
  Place place;

  // False after recording the refusal.
  bool step(std::string_view what, const Status& status) {
    if (status.ok()) return true;
    ADD_FAILURE() << who << ": item " << id << " in the " << place_name(place) << ": " << what
                  << " refused: " << status.error().message;
    return false;
  }
  template <class T>
  bool step(std::string_view what, const Result<T>& result) {
    if (result.ok()) return true;
    // Passes the error to the overload above, so refusals are worded in one place; a successful
    // value is dropped.
    return step(what, Status(result.error()));
  }
  // Whether the item is shown where the operation puts it. That it is shown
  // nowhere else was checked for every item before the first operation.
  bool landed_in(Place expected) {
    if (shows(conn, expected, id)) {
      // Changed only on success, so the failure text below can still name the place the item left.
      place = expected;
      return true;
    }
    ADD_FAILURE() << who << ": item " << id << " left the " << place_name(place) << " for the "
                  << place_name(place_of(conn, id)) << ", not the " << place_name(expected);
    return false;
  }
};

std::vector<std::string> topics_of(db::Connection& conn, const std::string& id) {
  return listed(db::text_column(conn, "SELECT topic_id FROM item_topic WHERE item_id = ?1", id),
                "topics");
}

bool delete_idea(Run& r) {
  // The order matters: the purge is tried only once the idea is seen in its recycle bin.
  return r.step("delete", notes::archive(r.conn, r.clock, r.id)) &&
         r.landed_in(Place::IdeaTrash) && r.step("purge", notes::purge(r.conn, r.clock, r.id));
}

bool delete_task(Run& r) {
  return r.step("delete", task::archive(r.conn, r.clock, r.id)) && r.landed_in(Place::TaskBin) &&
         r.step("purge", task::purge(r.conn, r.clock, r.id));
}

bool idea_ops(Run& r) {
  if (!r.step("edit", notes::edit(r.conn, r.clock, r.id, "终验:" + r.id))) return false;
  if (!r.step("file", notes::file_to_topic(r.conn, r.clock, r.id, std::nullopt, "终验"))) return false;
  if (!r.landed_in(Place::Filed)) return false;
  // An idea that was already filed may hold earlier topics besides the one just given. All of them
  // must go before the inbox is the expected place. The ids are a copy, so removing rows does not
  // disturb the loop.
  for (const std::string& topic : topics_of(r.conn, r.id)) {
    if (!r.step("remove topic", notes::remove_topic(r.conn, r.clock, r.id, topic))) return false;
  }
  if (!r.landed_in(Place::Inbox)) return false;
  if (!r.step("promote", notes::promote_to_task(r.conn, r.clock, r.id, "终验任务"))) return false;
  if (!r.landed_in(Place::Board)) return false;
  if (!r.step("revert", notes::revert_task_to_inbox(r.conn, r.clock, r.id))) return false;
  if (!r.landed_in(Place::Inbox)) return false;
  return delete_idea(r);
}

bool card_ops(Run& r) {
  if (!r.step("rename", task::rename(r.conn, r.clock, r.id, "终验任务"))) return false;
  if (!r.step("due day", task::set_due(r.conn, r.clock, r.id, "2026-05-01"))) return false;
  if (!r.step("priority", task::set_priority(r.conn, r.clock, r.id, 2))) return false;
  auto stage = listed(repo::active_task_stage(r.conn, r.id), "stage").value_or("");
  auto column = listed(repo::column_task_ids(r.conn, stage), "column");
  // The wanted order is this card first and the rest as they were: for card b in a, b, c it is b,
  // a, c.
  std::vector<std::string> ordered = {r.id};
  for (const auto& other : column) {
    if (other != r.id) ordered.push_back(other);
  }
  board::gate::RuntimeFacts facts;
  // A deleted column is shown while it holds live cards, read-only: its
  // cards can only be moved out.
  auto kind = listed(board::column_kind(r.conn, stage), "column kind");
  const bool read_only = !kind || kind->deleted;
  if (!read_only &&
      !r.step("drop to the front",
              task::reorder(r.conn, r.clock, r.id, stage, stage, column, ordered, facts))) {
    return false;
  }
  // `todo` and `done` are the two columns no device can delete.
  const char* to = stage == "todo" ? "done" : "todo";
  if (!r.step("move", task::transition(r.conn, r.clock, r.id, to, facts))) return false;
  return r.landed_in(Place::Board) && delete_task(r);
}

bool ops_for_place(Run& r, bool unsealed) {
  switch (r.place) {
    case Place::Inbox:
    case Place::Filed:
      return idea_ops(r);
    case Place::Board:
      return card_ops(r);
    case Place::TaskBin:
      return r.step("restore", task::restore(r.conn, r.clock, r.id)) &&
             r.landed_in(Place::Board) && delete_task(r);
    case Place::IdeaTrash: {
      if (!r.step("restore", notes::restore(r.conn, r.clock, r.id))) return false;
      // A restored idea may return to either list, so the filed list is asked first; if it is not
      // there, landed_in still has to find it in the inbox.
      Place back = shows(r.conn, Place::Filed, r.id) ? Place::Filed : Place::Inbox;
      return r.landed_in(back) && delete_idea(r);
    }
    case Place::Sealed: {
      // Stops the recursion after one round: an item still sealed after unsealing falls through to
      // the failure below.
      if (unsealed) break;
      if (!r.step("unseal", task::unseal(r.conn, r.clock, r.id))) return false;
      // The item may come back to any list, so all of them are read before its operations are
      // chosen.
      r.place = place_of(r.conn, r.id);
      return ops_for_place(r, true);
    }
    case Place::Nowhere:
      break;
  }
  ADD_FAILURE() << r.who << ": item " << r.id << " stands in the " << place_name(r.place)
                << (unsealed ? " after unsealing" : "");
  return false;
}

}  // namespace

void expect_items_operable(db::Connection& conn, clock::Clock& clock, std::string_view who) {
  auto all = places(conn);
  // Taken before any operation, because the purges remove rows while the second loop runs.
  auto ids = listed(db::text_column(conn, "SELECT id FROM items ORDER BY rowid"), "items");
  for (const std::string& id : ids) {
    // An item in no list gets an empty vector here and is reported as listed 0 times.
    const auto& shown = all[id];
    if (shown.size() != 1) {
      std::string where;
      for (Place p : shown) where += std::string(where.empty() ? "" : ", ") + place_name(p);
      ADD_FAILURE() << who << ": item " << id << " is listed " << shown.size() << " times ("
                    << where << "), not once";
    }
  }
  for (const std::string& id : ids) {
    // The place is read when the item's turn comes, after the operations on earlier items, not
    // taken from `all`.
    Run run{conn, clock, who, id, place_of(conn, id)};
    ops_for_place(run, false);
  }
  auto audited = sync::boot::strict_battery(conn);
  if (!audited) ADD_FAILURE() << who << " fails the strict battery: " << audited.error().message;
}

}  // namespace quorvel::testing
