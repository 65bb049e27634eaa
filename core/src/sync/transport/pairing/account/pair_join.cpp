#include "sync/transport/pairing/account/pair_join.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "sync/boot/import_snapshot.h"
#include "sync/pair/joiner.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/session_crypto.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/server_texts.h"
#include "sync/transport/common/ws_endpoint.h"

namespace quorvel::sync::transport::account {

namespace asio = boost::asio;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

namespace {

// What the space must be before it may join: no account, fresh, and its
// device id.
Result<std::string> join_checks(spaces::Locked<db::Connection>& db) {
  std::lock_guard lock(db.mutex);
  QV_ASSIGN(std::optional<SyncConfig> cfg, load_config(db.value));
  if (cfg) return fail("本机已加入账户");
  QV_TRY(boot::check_fresh_to_account(db.value));
  QV_ASSIGN(std::optional<std::string> device_id, meta_get(db.value, "device_id"));
  if (!device_id) return fail("sync_meta 缺 device_id");
  return *device_id;
}

// One run's connection and joiner.
struct JoinRun {
  const ServerDial& dial;
  ShutdownWatch& cancel;
  std::unique_ptr<WsClient> ws;
  pair::Joiner joiner;
  const uint64_t slot;
  const AccountCheck& account_check;
  std::optional<pair::AccountGrant> kept{};

  Status send_pair_msg(std::vector<uint8_t> bytes) {
    return send_client(*ws, ClientMsg{ClientMsg::PairMsg{slot, std::move(bytes)}});
  }

  void close_slot() { (void)send_client(*ws, ClientMsg{ClientMsg::PairClose{slot}}); }

  // The outputs of one relayed message. A refusal of the account check is
  // returned with `refused` set: the caller closes cleanly.
  Status outputs(std::vector<pair::PairOutput> steps, bool& refused) {
    for (pair::PairOutput& output : steps) {
      if (auto* send = std::get_if<pair::PairOutput::Send>(&output.body)) {
        QV_TRY(send_pair_msg(std::move(send->bytes)));
      } else if (auto* pending = std::get_if<pair::PairOutput::GrantPending>(&output.body)) {
        if (std::optional<std::string> refusal = account_check(pending->account_id)) {
          close_slot();
          refused = true;
          return fail(std::move(*refusal));
        }
        pair::Steps approved = joiner.approve();
        if (!approved) return fail(pair::text_of(approved.error()));
        for (pair::PairOutput& out : approved.value()) {
          auto* bytes = std::get_if<pair::PairOutput::Send>(&out.body);
          if (bytes == nullptr) return fail("approve 不该输出 " + pair::debug_form(out));
          QV_TRY(send_pair_msg(std::move(bytes->bytes)));
        }
      } else if (auto* granted = std::get_if<pair::PairOutput::Granted>(&output.body)) {
        kept = std::move(granted->grant);
      } else {
        return fail("joiner 不该输出 " + pair::debug_form(output));
      }
    }
    return {};
  }

  // Until a grant is kept, or the failure text.
  asio::awaitable<Status> exchange() {
    const SteadyTime overall = dial.time.now() + dial.timing.join_overall;
    bool heard = false;
    for (;;) {
      Result<ServerMsg> got = co_await recv_server(*ws, dial.time, dial.timing.join_frame, overall, cancel);
      if (!got) {
        // The code's life ends the run even while frames keep coming.
        if (heard && got.error().message == kRecvTimeoutText && dial.time.now() >= overall) {
          co_return fail(std::string(kJoinTimeoutText));
        }
        co_return got.error();
      }
      heard = true;
      const ServerMsg& msg = got.value();
      if (auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) co_return fail(human_err(err->code, err->msg));
      if (auto* peer = std::get_if<ServerMsg::PairPeer>(&msg.kind)) {
        if (peer->event == sync_proto::PairEvent::Joined) continue;
        co_return fail(std::string(kJoinPeerEndedText));
      }
      auto* relayed = std::get_if<ServerMsg::PairMsg>(&msg.kind);
      // Another slot's message is not for this joiner: a relay fault or a
      // forged frame must not move it.
      if (relayed == nullptr || relayed->slot != slot) continue;
      pair::Steps step = joiner.on_msg(relayed->blob);
      if (!step) {
        close_slot();
        co_return fail(pair::text_of(step.error()));
      }
      bool refused = false;
      if (Status done = outputs(std::move(step.value()), refused); !done.ok()) {
        if (refused) co_await ws->close(dial.time.now() + dial.timing.dial, cancel);
        co_return done;
      }
      if (kept) co_return Status{};
    }
  }
};

asio::awaitable<Result<std::unique_ptr<WsClient>>> open_join_socket(const ServerDial& dial,
                                                                    const std::string& endpoint,
                                                                    ShutdownWatch& cancel) {
  WsDial dialled = co_await WsClient::connect(dial.executor, endpoint, dial.ws, dial.time,
                                              dial.time.now() + dial.timing.dial, cancel);
  if (std::holds_alternative<ws_dial::TimedOut>(dialled)) co_return fail(fmt::format("连接服务器超时:{}", endpoint));
  if (auto* failed = std::get_if<ws_dial::Failed>(&dialled)) co_return fail(fmt::format("连不上服务器:{}", failed->text));
  if (std::holds_alternative<ws_dial::Shutdown>(dialled)) co_return fail(std::string(kShutdownText));
  co_return std::move(std::get<std::unique_ptr<WsClient>>(dialled));
}

}  // namespace

asio::awaitable<Status> pair_join(ServerDial dial, spaces::SharedConnection db, std::string server_url,
                                  std::string code, AccountCheck account_check, ShutdownWatch& cancel) {
  Result<std::string> endpoint = ws_endpoint(server_url);
  if (!endpoint) co_return endpoint.error();
  auto parsed = pair::parse_pair_code(code);
  if (!parsed) co_return fail(pair::text_of(parsed.error()));
  Result<std::string> device_id = join_checks(*db);
  if (!device_id) co_return device_id.error();

  pair::DeviceKey key = pair::gen_device_key();
  pair::Joiner joiner(parsed.value().slot, parsed.value().secret,
                      pair::DeviceEnroll{*device_id, std::vector<uint8_t>(key.pubkey.begin(), key.pubkey.end())});
  Result<std::unique_ptr<WsClient>> ws = co_await open_join_socket(dial, *endpoint, cancel);
  if (!ws) co_return ws.error();
  JoinRun run{dial, cancel, std::move(*ws), std::move(joiner), parsed.value().slot, account_check};
  if (Status sent = send_client(*run.ws, ClientMsg{ClientMsg::PairJoin{run.slot}}); !sent.ok()) co_return sent;
  if (Status exchanged = co_await run.exchange(); !exchanged.ok()) co_return exchanged;

  const pair::AccountGrant grant = std::move(*run.kept);
  if (grant.k_acc.size() != 32) co_return fail(std::string(kJoinBadKeyText));
  co_await run.ws->close(dial.time.now() + dial.timing.dial, cancel);
  run.ws.reset();

  std::array<unsigned char, 32> k_acc{};
  std::copy(grant.k_acc.begin(), grant.k_acc.end(), k_acc.begin());
  // Done means the opener's server has registered this device: from here
  // the account is stored whatever happens next, since a run that threw it
  // away could never be repeated (the device id is taken). The first
  // sign-in with the new key is the runtime's, which shows its failures
  // in the space's status.
  Status saved = [&] {
    std::lock_guard lock(db->mutex);
    return save_config(db->value, grant.account_id, k_acc, key.secret.bytes, grant.server_url, false);
  }();
  co_return saved;
}

}  // namespace quorvel::sync::transport::account
