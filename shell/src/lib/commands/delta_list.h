// The command form of a long list asked with the token of the list the
// caller holds: the answer of the space's list memory (commands/
// list_memory.h), which may carry only what changed since that token.
//
// Called on whatever thread the command runs on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/change_stamp.h"
#include "commands/list_memory.h"
#include "commands/space_frame.h"

namespace quorvel::app_lib {

// `since`: the held token, "" for none. `memory` is the member of the
// managed state that keeps lists of this kind, `list` the name the list
// is kept under, `read` the repository read of the whole list.
template <class Row>
dispatch::CommandResult delta_list(App& app, const std::string& space_id, std::string_view list,
                                   list_delta::ListMemory<Row> ManagedState::*memory,
                                   const std::string& since,
                                   Result<std::vector<Row>> (*read)(db::Connection&)) {
  QV_ASSIGN(ManagedState * state, managed(app, list, "list memory"));
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  auto lock = runtime->read_lock();
  QV_ASSIGN(std::string stamp, stamp_cmd::stamp_of(lock.conn));
  std::optional<std::string> held =
      since.empty() ? std::nullopt : std::optional<std::string>(since);
  return (state->*memory).answer(space_id, list, runtime, held, stamp, [&] {
    return read(lock.conn);
  });
}

}  // namespace quorvel::app_lib
