#include "board/gate/gate.h"

#include "sync/transport/common/config.h"

namespace quorvel::board::gate {

std::string latch_value(std::string_view account_id) {
  std::string value(LATCH_CAPABILITY);
  value += ' ';
  value += account_id;
  return value;
}

Result<Evaluation> evaluate(db::Connection& conn, const RuntimeFacts& facts) {
  if (facts.config_transition) return Evaluation{Verdict::config_transition, {}};

  QV_ASSIGN(auto config, sync::transport::load_config(conn));
  if (!config) {
    // Only a space with no trace of an account at all is local: an initial
    // sync recorded, an identity change half done or a live engine all mean
    // it is (or is becoming) part of one.
    QV_ASSIGN(auto bootstrapped, sync::transport::meta_get(conn, "bootstrapped_at"));
    if (!bootstrapped) {
      QV_ASSIGN(bool pending, sync::transport::has_pending_identity_material(conn));
      if (!pending && !facts.engine_live) return Evaluation{Verdict::local, {}};
    }
    return Evaluation{Verdict::closed, {}};
  }

  QV_ASSIGN(auto latch, sync::transport::meta_get(conn, LATCH_KEY));
  // A latch written for another account doesn't count.
  if (latch && *latch == latch_value(config->account_id)) {
    return Evaluation{Verdict::latched, {}};
  }
  if (facts.peers_ready) return Evaluation{Verdict::peers_ready, config->account_id};
  return Evaluation{Verdict::closed, {}};
}

Result<Explanation> explain(db::Connection& conn, const RuntimeFacts& facts) {
  QV_ASSIGN(Evaluation evaluation, evaluate(conn, facts));
  switch (evaluation.verdict) {
    case Verdict::local:
    case Verdict::latched:
    case Verdict::peers_ready:
      return Explanation::allowed;
    case Verdict::config_transition:
      return Explanation::config_transition;
    case Verdict::closed:
      break;
  }
  return Explanation::peers;
}

Status ensure_can_emit(db::Connection& conn, const RuntimeFacts& facts) {
  QV_ASSIGN(Evaluation evaluation, evaluate(conn, facts));
  switch (evaluation.verdict) {
    case Verdict::local:
    case Verdict::latched:
      return {};
    case Verdict::peers_ready:
      return sync::transport::meta_put(conn, LATCH_KEY, latch_value(evaluation.account_id));
    case Verdict::config_transition:
      return fail(std::string(CONFIG_TRANSITION_TEXT));
    case Verdict::closed:
      break;
  }
  return fail(std::string(PEERS_NOT_READY_TEXT));
}

}  // namespace quorvel::board::gate
