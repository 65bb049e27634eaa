/*
 * Turns the answer of a move's finalizing step into the move's outcome, and an outcome into one
 * line of JSON. Both conversions use std::visit over a set of lambdas with one lambda per
 * alternative, so a variant that gains an alternative stops compiling here until it is handled.
 * The functions share no state: result_after_finalize builds the value and move_result_json writes
 * it out through to_object.
 */
#include "move_item/move_result.h"

#include <nlohmann/json.hpp>

namespace quorvel::move_item {
namespace {

// Members keep the order they are added in.
using ordered = nlohmann::ordered_json;

// Merges several lambdas into one visitor by inheriting from them. The using-declaration is what
// lets their call operators overload each other; without it the call would be ambiguous.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

ordered to_object(const MoveResult& result) {
  return std::visit(overloaded{
                        [](const Moved& r) {
                          return ordered{{"outcome", "moved"},
                                         {"new_id", r.new_id},
                                         {"source_already_gone", r.source_already_gone}};
                        },
                        [](const CopiedButSourceKept& r) {
                          return ordered{{"outcome", "copied_but_source_kept"},
                                         {"new_id", r.new_id},
                                         {"reason", r.reason}};
                        },
                        [](const CopiedButSourceUnconfirmed& r) {
                          return ordered{{"outcome", "copied_but_source_unconfirmed"},
                                         {"new_id", r.new_id},
                                         {"error", r.error}};
                        },
                        [](const ImagesPending& r) {
                          return ordered{{"outcome", "images_pending"}, {"count", r.count}};
                        },
                        [](const DanglingRefs& r) {
                          // Started as an explicit array, since a default-constructed JSON value
                          // is null and would be written as null if nothing were pushed.
                          ordered seqs = ordered::array();
                          for (int64_t seq : r.seqs) seqs.push_back(seq);
                          return ordered{{"outcome", "dangling_refs"}, {"seqs", std::move(seqs)}};
                        },
                    },
                    result);
}

}  // namespace

MoveResult result_after_finalize(std::string new_id, const Result<FinalizeOutcome>& finalized) {
  // Tested first because a failed Result holds no outcome to visit.
  if (!finalized) return CopiedButSourceUnconfirmed{std::move(new_id), finalized.error().message};
  // new_id is captured by reference and moved from in three lambdas, which is sound because a
  // visit runs exactly one of them.
  return std::visit(overloaded{
                        [&](const Deleted&) -> MoveResult {
                          return Moved{std::move(new_id), false};
                        },
                        [&](const AlreadyGone&) -> MoveResult {
                          return Moved{std::move(new_id), true};
                        },
                        [&](const Kept& kept) -> MoveResult {
                          return CopiedButSourceKept{std::move(new_id), kept.reason};
                        },
                    },
                    *finalized);
}

std::string move_result_json(const MoveResult& result) {
  // A message that is not valid UTF-8 (bytes from a damaged database) is
  // written with replacement characters rather than failing the reply.
  return to_object(result).dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace quorvel::move_item
