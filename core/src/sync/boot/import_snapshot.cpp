// import_snapshot: the path checks, the examination of the file, the attach
// and the detach around import_attached.
#include "sync/boot/import_snapshot.h"

#include <fmt/format.h>

#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/received_file_check.h"
#include "text/unicode.h"

namespace quorvel::sync::boot {

std::string attach_uri(std::string_view path) {
  std::string rest;
  rest.reserve(path.size());
  for (char ch : path) {
    if (ch == '%') {
      rest += "%25";
    } else if (ch == '\\') {
      rest += '/';
    } else {
      rest += ch;
    }
  }
  size_t start = rest.find_first_not_of('/');
  return fmt::format("file:///{}?mode=ro", start == std::string::npos ? "" : rest.substr(start));
}

Result<ImportOutcome> import_snapshot(db::Connection& conn, clock::Clock& clock,
                                      const std::filesystem::path& path) {
  QV_TRY(check_fresh_to_account(conn));
  const std::string& text = path.native();
  if (!text::is_valid_utf8(text)) return fail("快照路径不是合法 UTF-8");
  if (text.find_first_of("?#") != std::string::npos) {
    return fail(fmt::format("快照路径含 URI 保留字符,拒挂载:{}", text));
  }
  const std::string uri = attach_uri(text);
  QV_TRY(check_received_file(conn, path));

  if (auto attached = conn.execute("ATTACH DATABASE ?1 AS boot", uri); !attached.ok()) {
    return fail(fmt::format("挂载快照失败:{}", attached.error().message));
  }
  // The space's own connection maps its file; the snapshot is read through
  // plain reads, as the examination read it.
  Result<ImportOutcome> imported = [&]() -> Result<ImportOutcome> {
    QV_TRY(conn.exec("PRAGMA boot.mmap_size = 0"));
    run_step_hook_for_tests("import attached", conn.raw());
    return import_attached(conn, clock);
  }();
  Status detached = conn.exec("DETACH DATABASE boot");
  if (!imported.ok()) return imported.error();
  if (!detached.ok()) {
    imported->restart_reason = fmt::format(
        "卸载快照失败(连接仍挂着引导库,须以新连接重开):{}", detached.error().message);
  }
  return imported;
}

}  // namespace quorvel::sync::boot
