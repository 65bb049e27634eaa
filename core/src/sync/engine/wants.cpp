// Wants both ways: a peer's request for the ops of one origin, handed to
// the serving state, and this engine's own requests for the gaps below the
// ops it buffers.
#include <fmt/format.h>

#include "sync/engine/engine.h"

namespace quorvel::sync::engine {

Status Engine::on_want(const std::string& from, Route route, const Msg::Want& want,
                       Outputs& outputs) {
  ops_serve::Admitted admitted;
  {
    auto works = ops_serve::lock_ops(*ops_works);
    admitted = works->on_want(from, want.origin, want.from_seq, tick);
  }
  switch (admitted.admit) {
    case ops_serve::Admit::Malformed:
      outputs.push_back(event_output(event::MessageRefused{
          from, fmt::format("want 的形态不合:target/origin 须是规范设备 id、from_seq 须 ≥1(收到 "
                            "origin={}, from_seq={})",
                            want.origin, want.from_seq)}));
      return {};
    case ops_serve::Admit::Overload:
      outputs.push_back(ops_notice(from, true));
      return {};
    case ops_serve::Admit::Collapsed:
      outputs.push_back(ops_notice(from, false));
      break;
    case ops_serve::Admit::Ok:
      break;
  }
  if (admitted.wake) outputs.push_back(output::ServeOps{from, route});
  return {};
}

Status Engine::emit_wants(db::Connection& conn, Outputs& outputs) {
  for (auto& [origin, slot] : slots) {
    if (slot.pending.empty()) continue;
    QV_ASSIGN(int64_t w, watermark(conn, origin));
    if (slot.pending.begin()->first > w + 1 && slot.wanted_from != w + 1) {
      slot.wanted_from = w + 1;
      outputs.push_back(want_to_all(origin, w + 1));
    }
  }
  return {};
}

}  // namespace quorvel::sync::engine
