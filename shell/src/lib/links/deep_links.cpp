/*
 * Hands links from outside to the notebook page through the pending slot: a link is stored there
 * first, and only then is the window shown and the page told, so the event never precedes its
 * link.
 */
#include "links/deep_links.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app_context.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::links {
namespace {

std::optional<std::string> first_link_in(std::string_view urls_json) {
  // With exceptions off, malformed JSON gives a discarded value, which is no array and so falls
  // out at the next check.
  nlohmann::json urls = nlohmann::json::parse(urls_json, nullptr, /*allow_exceptions=*/false);
  if (!urls.is_array()) return std::nullopt;
  // The entries are all checked before one is picked, so a link followed by a number is refused
  // too, and get_ref below cannot meet a wrong type.
  for (const nlohmann::json& url : urls) {
    if (!url.is_string()) return std::nullopt;  // not a list of URLs: the delivery is unreadable
  }
  for (const nlohmann::json& url : urls) {
    const std::string& text = url.get_ref<const std::string&>();
    if (is_deep_link(text)) return text;
  }
  return std::nullopt;
}

void open_in_notebook(App& app) {
  app.shell.show_window(NOTEBOOK_LABEL);
  app.shell.send_event(std::nullopt, "deep-link-open", "null");
}

}  // namespace

bool is_deep_link(std::string_view text) { return text.starts_with(DEEP_LINK_PREFIX); }

void on_opened_urls(App& app, std::string_view urls_json) {
  if (app.state == nullptr) return;  // before the set-up no page can take it
  std::optional<std::string> link = first_link_in(urls_json);
  if (!link) return;
  app.state->pending_deep_link.set(std::move(link));
  open_in_notebook(app);
}

void on_second_launch(App& app, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (is_deep_link(arg)) return;
  }
  app.shell.show_window(CAPTURE_LABEL);
}

void announce_start_link(App& app) {
  if (app.state == nullptr || !app.state->pending_deep_link.get()) return;
  open_in_notebook(app);
}

}  // namespace quorvel::app_lib::links
