// The mailbox half of the SQLite store, as store.h describes each function.
// The statements that run for every relayed message come from the
// connection's statement cache. Each call is one transaction of its own.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "store/store.h"

namespace quorvel::relay::store::sqlite {

Result<Store::MailPut> put_mail(db::Connection& conn, std::span<const std::string> recipients,
                                const std::string& from, const std::string& to,
                                std::span<const uint8_t> blob, int64_t now_ms,
                                uint64_t quota_bytes);

Result<std::vector<MailRow>> mail_after(db::Connection& conn, const std::string& device,
                                        int64_t after_id, size_t max_rows, size_t max_bytes);

Status delete_mail(db::Connection& conn, std::span<const int64_t> ids);

Result<uint64_t> purge_mail_before(db::Connection& conn, int64_t cutoff_ms);

}  // namespace quorvel::relay::store::sqlite
