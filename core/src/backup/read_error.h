// ReadError: why a backup file could not be read, the one error of every
// reader of the format. Missing: the file does not exist. Io: an operating
// system failure that may pass (callers keep the file and try again later).
// Format: the bytes are not a well-formed backup file. Auth: a frame failed
// authentication. Mismatch: the trailer's length or digest disagrees with
// the data frames. WrongKey: the header's key check is not the current
// key's. Plain value; safe to pass between threads.
#pragma once

#include <string>

#include "base/or_error.h"

namespace quorvel::backup {

struct ReadError {
  enum class Kind { Missing, Io, Format, Auth, Mismatch, WrongKey, NotAFile };

  Kind kind = Kind::Format;
  // The text an Io or Format error carries, what a NotAFile path is
  // ("命名管道"); empty otherwise.
  std::string detail;

  static ReadError missing() { return {Kind::Missing, {}}; }
  static ReadError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ReadError format(std::string text) { return {Kind::Format, std::move(text)}; }
  static ReadError auth() { return {Kind::Auth, {}}; }
  static ReadError mismatch() { return {Kind::Mismatch, {}}; }
  static ReadError wrong_key() { return {Kind::WrongKey, {}}; }
  static ReadError not_a_file(std::string what) { return {Kind::NotAFile, std::move(what)}; }

  // The sentence for the user, e.g. "备份文件结构不对:头长为 0".
  std::string display_text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = OrError<T, ReadError>;

}  // namespace quorvel::backup
