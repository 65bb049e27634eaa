// What the shell keeps for the running spaces between commands (the lists,
// bins and counts the views asked for last), each value tied to the
// running space it was read from: a value kept for a space that has since
// been closed (or reset, which replaces the running space) never answers
// again and goes at the next keep, and switching the foreground space
// drops every other space's. `Key` is the space id, or the space id and a
// name where a space keeps several values of one kind.
//
// Not thread-safe: each memory holds it under its own lock, with the rest
// of what it keeps.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::app_lib {

template <class Key, class Value>
class KeptPerSpace {
 public:
  // The value kept under `key`, read from the running space `owner`; null
  // when there is none, or it was read from another.
  template <class K>
  Value* find(const K& key, const std::shared_ptr<const void>& owner) {
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.owner.lock() != owner) return nullptr;
    return &found->second.value;
  }
  template <class K>
  const Value* find(const K& key, const std::shared_ptr<const void>& owner) const {
    return const_cast<KeptPerSpace*>(this)->find(key, owner);
  }

  // Keeps `value` under `key` in place of what was kept there. The values
  // of spaces that are no longer running go first: nothing can ask for
  // them any more.
  void keep(Key key, const std::shared_ptr<const void>& owner, Value value) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.owner.expired(); });
    entries_.insert_or_assign(std::move(key), Entry{owner, std::move(value)});
  }

  // Drops the values of every space but `space_id`.
  void keep_only(std::string_view space_id) {
    std::erase_if(entries_, [&](const auto& entry) { return space_of(entry.first) != space_id; });
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const void> owner;
    Value value;
  };

  static std::string_view space_of(const std::string& key) { return key; }
  static std::string_view space_of(const std::pair<std::string, std::string>& key) { return key.first; }

  std::map<Key, Entry, std::less<>> entries_;
};

}  // namespace quorvel::app_lib
