/*
 * Founds an account by checking the space locally, generating the identifiers and keys, answering
 * the server's challenge with a signature, and storing the result. The order matters: cheap local
 * refusals come before any dial, and the configuration is saved only after the server has answered
 * Authed. Failures travel back as error results, except a broken recovery code, which throws Bug.
 */
#include "sync/transport/pairing/account/create_account.h"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>

#include "base/bug.h"
#include "clock/ulid.h"
#include "sync/boot/battery.h"
#include "sync/crypto/key_text.h"
#include "sync/lan/handshake_bytes.h"
#include "sync/pair/session_crypto.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/server_texts.h"
#include "sync/transport/common/ws_endpoint.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport::account {

namespace asio = boost::asio;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

namespace {

Result<std::string> founding_checks(spaces::Locked<db::Connection>& db) {
  // One lock spans all three reads, so they describe the same state of the space; every early
  // return releases it.
  std::lock_guard lock(db.mutex);
  QV_ASSIGN(std::optional<SyncConfig> cfg, load_config(db.value));
  if (cfg) return fail("本机已加入账户");
  if (Status audited = boot::strict_battery(db.value); !audited.ok()) {
    return fail(fmt::format("本空间历史数据早于同步纪元,不能直接创建账户(严格审计:{})——先执行压实/认证,或清空本空间",
                            audited.error().message));
  }
  QV_ASSIGN(std::optional<std::string> device_id, meta_get(db.value, "device_id"));
  if (!device_id) return fail("sync_meta 缺 device_id");
  return *device_id;
}

// The server's answer to RegisterFirst, in the account's own words.
std::string founding_refusal(const ServerMsg::Err& err, std::string_view device_id) {
  // Three codes get wording specific to founding; any other falls through to the shared text.
  if (err.code == "not_first") return "账户标识冲突(生成的账户号撞上了已有账户,概率极低):重试一次即换新号";
  if (err.code == "auth_failed") return "服务器拒绝创建账户(账户可能被封禁,或服务端版本不符)";
  if (err.code == "device_id_taken") {
    return fmt::format(
        "设备身份仍被之前的注册占用(多半是上次创号中断留下的孤儿):不要清库——把本机设备号 {} 报给运营者吊销后,在本空间原样重试",
        device_id);
  }
  return human_err(err.code, err.msg);
}

}  // namespace

// The by-value parameters live in the coroutine frame across every suspension; `cancel` is a
// reference, so its owner must outlive the run.
asio::awaitable<Result<std::string>> create_account_as(ServerDial dial, spaces::SharedConnection db,
                                                       std::string server_url, ShutdownWatch& cancel) {
  Result<std::string> endpoint = ws_endpoint(server_url);
  if (!endpoint) co_return endpoint.error();
  Result<std::string> device_id = founding_checks(*db);
  if (!device_id) co_return device_id.error();

  const std::string account = clock::new_ulid();
  std::array<unsigned char, 32> k_acc{};
  randombytes_buf(k_acc.data(), k_acc.size());
  const pair::DeviceKey key = pair::gen_device_key();
  const std::string recovery = crypto::recovery_code(k_acc);
  auto parsed = crypto::parse_recovery_code(recovery);
  // Checked before dialling, so an account is never registered under a key that its recovery code
  // could not restore.
  if (!parsed || parsed.value() != k_acc) throw Bug("恢复码编解必须互逆");

  // Taken before the dial, so time spent connecting comes out of the allowance that also bounds
  // the frame waits below.
  const SteadyTime overall = dial.time.now() + dial.timing.connect_overall;
  WsDial dialled = co_await WsClient::connect(dial.executor, *endpoint, dial.ws, dial.time,
                                              dial.time.now() + dial.timing.dial, cancel);
  if (std::holds_alternative<ws_dial::TimedOut>(dialled)) co_return fail(fmt::format("连接服务器超时:{}", *endpoint));
  if (auto* failed = std::get_if<ws_dial::Failed>(&dialled)) co_return fail(fmt::format("连不上服务器:{}", failed->text));
  if (std::holds_alternative<ws_dial::Shutdown>(dialled)) co_return fail(std::string(kShutdownText));
  std::unique_ptr<WsClient> ws = std::move(std::get<std::unique_ptr<WsClient>>(dialled));

  // Every wait is one frame's; a skipped message starts a new one, but a
  // server that trickles frames cannot hold the command (and the lock it
  // holds) past the attempt's overall limit.
  const auto next = [&]() { return recv_server(*ws, dial.time, dial.timing.auth_frame, overall, cancel); };
  std::vector<uint8_t> nonce;
  // Waits for the challenge: an Err ends the run, and any other kind of message is skipped.
  for (;;) {
    Result<ServerMsg> got = co_await next();
    if (!got) co_return got.error();
    if (auto* challenge = std::get_if<ServerMsg::Challenge>(&got.value().kind)) {
      nonce = std::move(challenge->nonce);
      break;
    }
    if (auto* err = std::get_if<ServerMsg::Err>(&got.value().kind)) co_return fail(human_err(err->code, err->msg));
  }
  // The signed payload combines the server's nonce with the account, the device id and the public
  // key, so the signature belongs to this challenge and these identities. Registration therefore
  // cannot be sent before the nonce has arrived.
  const auto payload = sync_proto::register_first_sig_payload(nonce, account, *device_id, key.pubkey);
  const lan::Signature sig = lan::sign(key.secret.bytes, payload);
  // Only the public half of the device key and the signature go out; neither the account key nor
  // the recovery code is part of this message.
  Status sent = send_client(*ws, ClientMsg{ClientMsg::RegisterFirst{
                                     account, *device_id, std::vector<uint8_t>(key.pubkey.begin(), key.pubkey.end()),
                                     std::vector<uint8_t>(sig.begin(), sig.end()), {}}});
  if (!sent.ok()) co_return sent.error();
  for (;;) {
    Result<ServerMsg> got = co_await next();
    if (!got) co_return got.error();
    if (std::holds_alternative<ServerMsg::Authed>(got.value().kind)) break;
    if (auto* err = std::get_if<ServerMsg::Err>(&got.value().kind)) co_return fail(founding_refusal(*err, *device_id));
  }
  // The server's part is over, so the connection is dropped before the database lock is taken.
  ws.reset();

  // The lambda confines the lock to the write, releasing it before the result is examined.
  Status saved = [&] {
    std::lock_guard lock(db->mutex);
    return save_config(db->value, account, k_acc, key.secret.bytes, server_url, true);
  }();
  if (!saved.ok()) co_return saved.error();
  // The code is handed out only once the configuration is stored, so a caller holding one has a
  // space that joined the account.
  co_return recovery;
}

}  // namespace quorvel::sync::transport::account
