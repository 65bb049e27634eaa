// The mailbox half of the PostgreSQL store, as store.h describes each
// function. Each call is one transaction of its own. put_mail locks each
// recipient's byte count before it checks the quota, so the quota holds
// exactly when several relay processes store mail for one device at once.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/pg_connection.h"
#include "store/store.h"

namespace quorvel::relay::store::pg {

Result<Store::MailPut> put_mail(Connection& conn, std::span<const std::string> recipients,
                                const std::string& from, const std::string& to,
                                std::span<const uint8_t> blob, int64_t now_ms,
                                uint64_t quota_bytes);

Result<std::vector<MailRow>> mail_after(Connection& conn, const std::string& device,
                                        int64_t after_id, size_t max_rows, size_t max_bytes);

Status delete_mail(Connection& conn, std::span<const int64_t> ids);

Result<uint64_t> purge_mail_before(Connection& conn, int64_t cutoff_ms);

}  // namespace quorvel::relay::store::pg
