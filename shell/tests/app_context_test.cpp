// What the compiled-in configuration lets the pages reach: request paths of
// the page tree, and the URLs the system opener may take.
#include <gtest/gtest.h>

#include "app_context.h"

namespace quorvel::testing {
namespace {

TEST(PageFiles, RequestPathsStayInsideThePageTree) {
  struct Case {
    const char* path;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {
      {"/index.html", "main/index.html"},
      {"/notebook.html", "notebook/notebook.html"},
      {"/ipc/bridge.js", "ipc/bridge.js"},
      {"/", nullptr},
      {"", nullptr},
      {"ipc/bridge.js", nullptr},
      {"/../secret", nullptr},
      {"/ipc/../../x", nullptr},
      {"/ipc//bridge.js", nullptr},
      {"/./ipc/bridge.js", nullptr},
      {"/ipc\\bridge.js", nullptr},
  };
  for (const Case& c : cases) {
    auto file = app_lib::page_file_for(c.path);
    if (c.file == nullptr) {
      EXPECT_FALSE(file.has_value()) << c.path;
    } else {
      EXPECT_EQ(file, c.file) << c.path;
    }
  }
}

TEST(Opener, OnlyMailPhoneAndWebAddresses) {
  for (const char* url : {"https://example.org/a", "HTTP://x", "mailto:a@b.c", "tel:+86100"}) {
    EXPECT_TRUE(app_lib::opener_allows(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "https://", "",
                          "quorvel://open?item=x", " https://x"}) {
    EXPECT_FALSE(app_lib::opener_allows(url)) << url;
  }
}

}  // namespace
}  // namespace quorvel::testing
