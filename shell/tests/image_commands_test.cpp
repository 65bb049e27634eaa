// The image commands through the dispatcher: Base64 in, data URLs out, the
// records member for member, the thumbnail's fallback, the limits, the
// frame's refusals, and refusals that leave the space as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/base64.h"
#include "item_extras_fixture.h"

namespace quorvel::testing::item_extras {
namespace {

using app_lib::dispatch::Json;
namespace base64 = app_lib::base64;

const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "picture one";
const std::string kGifBytes = "GIF89a second picture";
const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0", 4) + "thumb";

std::string b64(std::string_view bytes) {
  return base64::encode(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + b64(bytes);
}

// {"id":..,"seq":..,"mime":..} in that order.
std::string meta_text(const std::string& id, int64_t seq, const std::string& mime) {
  Json meta;
  meta["id"] = id;
  meta["seq"] = seq;
  meta["mime"] = mime;
  return meta.dump();
}

class ImageCommands : public ItemExtrasTest {
 protected:
  Json add_args(std::string_view item, std::string_view mime, const std::string& data_b64,
                std::string_view space = "main") {
    return {{"spaceId", space}, {"itemId", item}, {"mime", mime}, {"dataB64", data_b64}};
  }
  // Adds an image that must be accepted; returns its id.
  std::string add(std::string_view item, std::string_view mime, std::string_view bytes) {
    return app.call_ok("add_item_image", add_args(item, mime, b64(bytes)))["id"];
  }
  Json image_args(const std::string& image) { return {{"spaceId", "main"}, {"imageId", image}}; }
  Json thumb_args(const std::string& image, const std::string& data_b64) {
    return {{"spaceId", "main"}, {"imageId", image}, {"dataB64", data_b64}};
  }
};

TEST_F(ImageCommands, AnswersTheirRecordsMemberForMember) {
  std::string png = app.call_ok("add_item_image", add_args(kIdea, "image/png", b64(kPngBytes)))["id"];
  std::string added_gif = app.call("add_item_image", add_args(kIdea, "image/gif", b64(kGifBytes)));
  std::string gif = Json::parse(added_gif)["id"];
  EXPECT_EQ(added_gif, meta_text(gif, 2, "image/gif"));

  const struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"list_item_images", {{"spaceId", "main"}, {"itemId", kIdea}},
       "[" + meta_text(png, 1, "image/png") + "," + meta_text(gif, 2, "image/gif") + "]"},
      {"list_item_images", {{"spaceId", "main"}, {"itemId", kBare}}, "[]"},
      {"list_item_images", {{"spaceId", "main"}, {"itemId", "NO-SUCH-ITEM"}}, "[]"},
      {"get_item_image", image_args(png), Json(data_url("image/png", kPngBytes)).dump()},
      {"get_item_image", image_args(gif), Json(data_url("image/gif", kGifBytes)).dump()},
      // No thumbnail yet: the full image under its own type.
      {"get_item_thumb", image_args(gif),
       R"({"url":")" + data_url("image/gif", kGifBytes) + R"(","thumb":false})"},
      {"put_item_thumb", thumb_args(gif, b64(kJpegBytes)), "null"},
      {"get_item_thumb", image_args(gif),
       R"({"url":")" + data_url("image/jpeg", kJpegBytes) + R"(","thumb":true})"},
      // The thumbnail replaces nothing of the image itself.
      {"get_item_image", image_args(gif), Json(data_url("image/gif", kGifBytes)).dump()},
      {"delete_item_image", image_args(gif), "null"},
      {"list_item_images", {{"spaceId", "main"}, {"itemId", kIdea}},
       "[" + meta_text(png, 1, "image/png") + "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
}

TEST_F(ImageCommands, NumbersAreNotHandedOutTwice) {
  add(kIdea, "image/png", kPngBytes);
  std::string second = add(kIdea, "image/png", kPngBytes);
  EXPECT_EQ(app.call("delete_item_image", image_args(second)), "null");
  std::string third = app.call("add_item_image", add_args(kIdea, "image/webp", b64("RIFF webp")));
  EXPECT_EQ(third, meta_text(Json::parse(third)["id"], 3, "image/webp"));
  // Numbers count per item.
  std::string other = app.call("add_item_image", add_args(kTask, "image/jpeg", b64(kJpegBytes)));
  EXPECT_EQ(other, meta_text(Json::parse(other)["id"], 1, "image/jpeg"));
}

TEST_F(ImageCommands, RefusalsAnswerTheirSentenceAndChangeNothing) {
  std::string image = add(kIdea, "image/png", kPngBytes);
  const std::string too_long(174'765, '!');
  const struct {
    const char* command;
    Json args;
    std::string message;
  } cases[] = {
      // Decoding comes first, so the space is not even looked up.
      {"add_item_image", add_args(kIdea, "image/png", "iVBORw0KGgo"),
       "图片数据解码失败:Invalid padding"},
      {"add_item_image", add_args(kIdea, "image/png", "iVBORw0KGgo", "no-such-space"),
       "图片数据解码失败:Invalid padding"},
      {"add_item_image", add_args(kIdea, "image/png", "iVBO\nRw0K"),
       "图片数据解码失败:Invalid symbol 10, offset 4."},
      {"add_item_image", add_args(kIdea, "image/png", "QR=="),
       "图片数据解码失败:Invalid last symbol 82, offset 1."},
      {"add_item_image", add_args(kIdea, "image/png", "QUJDQ"),
       "图片数据解码失败:Invalid input length: 5"},
      {"add_item_image", add_args(kIdea, "image/png", b64(kPngBytes), "no-such-space"),
       "未知空间:no-such-space"},
      // The storage service's own sentences, unchanged.
      {"add_item_image", add_args(kIdea, "image/png", ""), "图片为空,无法保存"},
      {"add_item_image", add_args(kIdea, "image/svg+xml", b64("<svg/>")),
       "不支持的图片类型 image/svg+xml(仅支持 png / jpeg / webp / gif)"},
      {"get_item_image", image_args("NO-SUCH-IMAGE"), "图片不存在:NO-SUCH-IMAGE"},
      {"get_item_thumb", image_args("NO-SUCH-IMAGE"), "图片不存在:NO-SUCH-IMAGE"},
      {"get_item_image", {{"spaceId", "nope"}, {"imageId", image}}, "未知空间:nope"},
      // The length check comes before decoding and before the lookup.
      {"put_item_thumb", {{"spaceId", "nope"}, {"imageId", image}, {"dataB64", too_long}},
       "缩略图数据过长(174765 字符,上限 174764),拒绝回存"},
      {"put_item_thumb", thumb_args(image, "/9j/ 4AA"), "缩略图数据解码失败:Invalid symbol 32, offset 4."},
      {"put_item_thumb", thumb_args(image, b64(kPngBytes)), "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
      {"put_item_thumb", thumb_args(image, ""), "缩略图为空,拒绝回存"},
      // 174,764 characters may hold one byte more than a thumbnail may have.
      {"put_item_thumb", thumb_args(image, "/9j/" + std::string(174'760, 'A')),
       "缩略图过大(131073 字节,上限 131072),拒绝回存"},
      {"delete_item_image", image_args("NO-SUCH-IMAGE"), "删除失败:图片不存在或已删除(影响 0 行)"},
  };
  for (const auto& c : cases) expect_refused(c.command, c.args, c.message);

  // Deleting twice: the second finds nothing.
  EXPECT_EQ(app.call("delete_item_image", image_args(image)), "null");
  expect_refused("delete_item_image", image_args(image), "删除失败:图片不存在或已删除(影响 0 行)");
}

TEST_F(ImageCommands, AThumbnailOfTheLongestAllowedTextIsKept) {
  std::string image = add(kIdea, "image/png", kPngBytes);
  std::string largest = std::string("\xFF\xD8\xFF", 3) + std::string(131'072 - 3, '\x11');
  std::string text = b64(largest);
  ASSERT_EQ(text.size(), 174'764u);
  EXPECT_EQ(app.call("put_item_thumb", thumb_args(image, text)), "null");
  EXPECT_EQ(app.call_ok("get_item_thumb", image_args(image)),
            (Json{{"url", "data:image/jpeg;base64," + text}, {"thumb", true}}));
}

// The storage limit itself is the core's; here the largest image makes the
// whole way in and out as text, and one byte more gets the storage sentence.
TEST_F(ImageCommands, ImagesUpToTheStorageLimitTravelWhole) {
  constexpr size_t kLimit = 33'554'432;  // 32 MiB
  std::string largest(kLimit, '\x5A');
  std::string text = b64(largest);
  std::string id = app.call_ok("add_item_image", add_args(kIdea, "image/png", text))["id"];
  // Base64 needs no escaping, so the answer is the URL in quotes.
  std::string answer = app.call("get_item_image", image_args(id));
  EXPECT_EQ(answer.size(), std::string_view("\"data:image/png;base64,\"").size() + text.size());
  EXPECT_TRUE(answer == "\"data:image/png;base64," + text + "\"");
  EXPECT_EQ(app.call("add_item_image", add_args(kIdea, "image/png", b64(largest + "!"))),
            "error: 图片过大(32 MB,上限 32 MB)");
}

TEST_F(ImageCommands, WritesWaitForTheRestartWhileReadsGoOn) {
  std::string image = add(kIdea, "image/png", kPngBytes);
  app.set_restart_reason("初始同步已装配");
  const std::string refusal = "此空间需要重启青札完成初始同步装配:初始同步已装配";
  expect_refused("add_item_image", add_args(kIdea, "image/png", b64(kPngBytes)), refusal);
  expect_refused("put_item_thumb", thumb_args(image, b64(kJpegBytes)), refusal);
  expect_refused("delete_item_image", image_args(image), refusal);

  EXPECT_EQ(app.call("list_item_images", {{"spaceId", "main"}, {"itemId", kIdea}}),
            "[" + meta_text(image, 1, "image/png") + "]");
  EXPECT_EQ(app.call_ok("get_item_image", image_args(image)), Json(data_url("image/png", kPngBytes)));
  EXPECT_EQ(app.call_ok("get_item_thumb", image_args(image))["thumb"], false);

  // A decoding fault still answers first: it comes before the frame.
  expect_refused("add_item_image", add_args(kIdea, "image/png", "QQ"), "图片数据解码失败:Invalid padding");
}

}  // namespace
}  // namespace quorvel::testing::item_extras
