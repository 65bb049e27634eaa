// The image commands. Images arrive as canonical Base64 and leave as data
// URLs; decoding and the thumbnail's length check happen before any lock is
// taken, encoding an answer while the database lock is still held.
#include "commands/images.h"

#include <fmt/format.h>

#include "commands/base64.h"
#include "commands/space_frame.h"
#include "images/images.h"
#include "repo/images.h"
#include "thumbs/thumbs.h"

namespace quorvel::app_lib::image_cmd {
namespace {

// The Base64 length of the largest thumbnail: longer text is refused unread.
constexpr size_t MAX_THUMB_B64_CHARS = base64::encoded_length(thumbs::MAX_THUMB_BYTES);
static_assert(MAX_THUMB_B64_CHARS == 174'764);

constexpr std::string_view kThumbMime = "image/jpeg";

// "data:{mime};base64,{bytes}", built in one allocation.
std::string data_url(std::string_view mime, std::span<const unsigned char> bytes) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  std::string url;
  url.reserve(kScheme.size() + mime.size() + kMarker.size() + base64::encoded_length(bytes.size()));
  url += kScheme;
  url += mime;
  url += kMarker;
  base64::encode_into(url, bytes);
  return url;
}

Json image_meta(std::string id, int64_t seq, std::string mime) {
  Json meta;
  meta["id"] = std::move(id);
  meta["seq"] = seq;
  meta["mime"] = std::move(mime);
  return meta;
}

Json thumb_data(std::string url, bool thumb) {
  Json data;
  data["url"] = std::move(url);
  data["thumb"] = thumb;
  return data;
}

Error no_such_image(std::string_view image_id) {
  return fail(fmt::format("图片不存在:{}", image_id));
}

// The thumbnail's frame: the space's database lock alone (a thumbnail writes
// no op, so the clock stays free), yet refused like every write while the
// space waits for a restart.
template <class Op>
CommandResult in_database_write_frame(App& app, std::string_view space_id, Op&& op) {
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  auto lock = runtime->read_lock();
  if (auto reason = runtime->restart_required()) {
    return fail(std::string(RESTART_REFUSAL_PREFIX) + *reason);
  }
  return op(lock.conn);
}

}  // namespace

CommandResult add_item_image(App& app, const std::string& space_id, const std::string& item_id,
                             const std::string& mime, const std::string& data_b64) {
  auto bytes = base64::decode(data_b64);
  if (!bytes) return fail(fmt::format("图片数据解码失败:{}", bytes.error().message));
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(images::AttachedImage attached, images::attach(conn, clock, item_id, *bytes, mime));
    return image_meta(std::move(attached.id), attached.seq, mime);
  });
}

CommandResult list_item_images(App& app, const std::string& space_id, const std::string& item_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(std::vector<repo::ImageRef> refs, repo::list_item_images(conn, item_id));
    Json list = Json::array();
    for (repo::ImageRef& ref : refs) {
      list.push_back(image_meta(std::move(ref.id), ref.seq, std::move(ref.mime)));
    }
    return list;
  });
}

CommandResult get_item_image(App& app, const std::string& space_id, const std::string& image_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(std::optional<repo::ImageData> image, repo::item_image_data(conn, image_id));
    if (!image) return no_such_image(image_id);
    return Json(data_url(image->mime, image->data));
  });
}

CommandResult get_item_thumb(App& app, const std::string& space_id, const std::string& image_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto thumb, thumbs::get(conn, image_id));
    if (thumb) return thumb_data(data_url(kThumbMime, *thumb), true);
    // No thumbnail yet: the full image, which the page takes as the request
    // to make one and store it.
    QV_ASSIGN(std::optional<repo::ImageData> image, repo::item_image_data(conn, image_id));
    if (!image) return no_such_image(image_id);
    return thumb_data(data_url(image->mime, image->data), false);
  });
}

CommandResult put_item_thumb(App& app, const std::string& space_id, const std::string& image_id,
                             const std::string& data_b64) {
  if (data_b64.size() > MAX_THUMB_B64_CHARS) {
    return fail(fmt::format("缩略图数据过长({} 字符,上限 {}),拒绝回存", data_b64.size(),
                            MAX_THUMB_B64_CHARS));
  }
  auto bytes = base64::decode(data_b64);
  if (!bytes) return fail(fmt::format("缩略图数据解码失败:{}", bytes.error().message));
  return in_database_write_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_TRY(thumbs::put(conn, image_id, *bytes));
    return Json(nullptr);
  });
}

CommandResult delete_item_image(App& app, const std::string& space_id, const std::string& image_id) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_TRY(images::remove(conn, clock, image_id));
    return Json(nullptr);
  });
}

}  // namespace quorvel::app_lib::image_cmd
