/*
 * Computes text keys that sort strictly between two given keys, or beyond one of them. A key is an
 * integer part, whose head letter fixes its length, and an optional base-62 fraction.
 * key_between() validates its bounds, steps the integer part with increment_int() or
 * decrement_int() where that gives room, and otherwise has midpoint() extend the fraction. Order
 * is plain byte order, so kDigits must ascend by byte value; the helpers raise a bug on malformed
 * input instead of returning an error.
 */
#include "frindex/frindex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/bug.h"
#include "frindex/frindex_internal.h"
#include "text/debug_form.h"
#include "text/unicode.h"

namespace quorvel::frindex {
namespace {

constexpr int kBase = 62;
// Nothing can sort below this bare form, so validate() refuses it as a key; with a fraction after
// it, it is legal.
constexpr std::string_view kSmallestInt = "A00000000000000000000000000";
constexpr std::string_view kFirstKey = "a0";

// Value of every byte: 0 to 61 for the digits, -1 for everything else.
constexpr std::array<int8_t, 256> kDigitValue = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kDigits.size(); ++i) {
    table[static_cast<unsigned char>(kDigits[i])] = static_cast<int8_t>(i);
  }
  return table;
}();

bool is_digit(char c) { return kDigitValue[static_cast<unsigned char>(c)] >= 0; }

// The character that starts at s[pos] in debug form; a byte that does not
// start well-formed UTF-8 is shown as \x{hex}, as the text's debug form does.
std::string debug_char_at(std::string_view s, size_t pos) {
  size_t next = pos;
  if (auto c = text::decode_utf8(s, next)) return text::debug_char(*c);
  return fmt::format("'\\x{{{:x}}}'", static_cast<unsigned char>(s[pos]));
}

// The value of a character that must be a digit; anything else means a caller
// skipped validation.
int digit_value(char c) {
  int value = kDigitValue[static_cast<unsigned char>(c)];
  if (value < 0) {
    raise_bug(fmt::format("排序键内部期待 base62 数字,收到 {}(必是 bug)",
                          debug_char_at(std::string_view(&c, 1), 0)));
  }
  return value;
}

bool is_lower_head(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper_head(char c) { return c >= 'A' && c <= 'Z'; }

// Total length of the integer part that `head` starts; 0 for a non-letter.
size_t int_length(char head) {
  // 'a' gives 2 and 'z' 27, while 'Z' gives 2 and 'A' 27: integer parts grow longer away from the
  // middle, and the head alone orders parts of different length.
  if (is_lower_head(head)) return static_cast<size_t>(head - 'a') + 2;
  if (is_upper_head(head)) return static_cast<size_t>('Z' - head) + 2;
  return 0;
}

void expect_int_part(std::string_view ip) {
  if (ip.empty() || int_length(ip[0]) != ip.size()) {
    raise_bug(fmt::format("排序键内部期待完整的整数段,收到 {}(必是 bug)", text::debug_str(ip)));
  }
}

// The previous integer part, or none before the smallest.
std::optional<std::string> decrement_int(std::string_view ip) {
  expect_int_part(ip);
  std::string digits(ip.substr(1));
  bool borrow = true;
  for (size_t i = digits.size(); borrow && i > 0; --i) {
    int value = digit_value(digits[i - 1]);
    if (value == 0) {
      digits[i - 1] = kDigits.back();
    } else {
      digits[i - 1] = kDigits[static_cast<size_t>(value - 1)];
      borrow = false;
    }
  }
  char head = ip[0];
  if (!borrow) return compose(head, digits);
  // 'a' and 'Z' are not neighbours in ASCII, so the step between the two ranges is spelled out;
  // both have one digit.
  if (head == 'a') return std::string("Zz");
  if (head == 'A') return std::nullopt;
  // Below 'a' a smaller head means a longer part: "Z0" steps down to "Yzz", while "b00" steps down
  // to "az".
  if (is_upper_head(head)) {
    digits.push_back(kDigits.back());
  } else {
    digits.pop_back();
  }
  return compose(static_cast<char>(head - 1), digits);
}

std::string unreachable(std::string_view key) {
  return fmt::format("排序键计算进入不可达分支(必是 frindex bug):{}", text::debug_str(key));
}

}  // namespace

std::string_view smallest_int() { return kSmallestInt; }

// The result is a view into `key` and lives no longer than its storage.
std::string_view int_part(std::string_view key) {
  size_t length = key.empty() ? 0 : int_length(key[0]);
  if (length == 0 || key.size() < length) {
    raise_bug(fmt::format("排序键内部期待合法键,收到 {}(必是 bug)", text::debug_str(key)));
  }
  return key.substr(0, length);
}

std::string compose(char head, std::string_view digits) {
  std::string key;
  key.reserve(digits.size() + 1);
  key += head;
  key += digits;
  return key;
}

std::optional<std::string> increment_int(std::string_view ip) {
  expect_int_part(ip);
  std::string digits(ip.substr(1));
  bool carry = true;
  for (size_t i = digits.size(); carry && i > 0; --i) {
    int value = digit_value(digits[i - 1]);
    if (value == kBase - 1) {
      digits[i - 1] = kDigits.front();
    } else {
      digits[i - 1] = kDigits[static_cast<size_t>(value + 1)];
      carry = false;
    }
  }
  char head = ip[0];
  if (!carry) return compose(head, digits);
  // Mirror of decrement_int(): "Zz" is followed by "a0".
  if (head == 'Z') return std::string(kFirstKey);
  if (head == 'z') return std::nullopt;
  // A carry out of a lower-case part adds a digit, "az" to "b00"; out of an upper-case part it
  // drops one, "Yzz" to "Z0".
  if (is_lower_head(head)) {
    digits.push_back(kDigits.front());
  } else {
    digits.pop_back();
  }
  return compose(static_cast<char>(head + 1), digits);
}

// Written as a loop: each round either finishes the result or appends to it
// and continues on the remainders, so long keys cost no recursion depth.
std::string midpoint(std::string_view a, std::optional<std::string_view> b) {
  // Kept for the bug message, since the loop trims a and b. An absent b means no upper bound; a
  // present b must be the greater fraction, so it cannot be empty.
  const std::string_view original_a = a;
  const std::optional<std::string_view> original_b = b;
  auto broken = [&]() {
    raise_bug(fmt::format("midpoint 前置条件被破坏:a={} 不小于 b={}", text::debug_str(original_a),
                          text::debug_str(original_b.value_or(""))));
  };

  std::string out;
  for (;;) {
    if (b) {
      // A fraction is a number after the point, so a missing digit of a is 0.
      size_t n = 0;
      for (;;) {
        // b ran out while every digit matched, so it is not greater than a.
        if (n == b->size()) broken();
        char da = n < a.size() ? a[n] : kDigits.front();
        if (da != (*b)[n]) break;
        ++n;
      }
      if (n > 0) {
        out += b->substr(0, n);
        // a may be shorter than the shared prefix, its missing digits having counted as zeros.
        a = a.substr(std::min(n, a.size()));
        b = b->substr(n);
      }
    }

    int digit_a = a.empty() ? 0 : digit_value(a[0]);
    // With no upper bound the limit is 62, one past the last digit value.
    int digit_b = b ? digit_value((*b)[0]) : kBase;
    if (digit_b <= digit_a) broken();
    if (digit_b - digit_a > 1) {
      // Rounds up: 1 and 4 give 3, and 0 and 62 give 31. With a gap of at least two the result
      // lies strictly between and is never zero, so the fraction cannot end in '0'.
      out += kDigits[static_cast<size_t>((digit_a + digit_b + 1) / 2)];
      return out;
    }
    // The digits are adjacent but b goes on, so its first digit alone fits: between "1" and "25"
    // comes "2".
    if (b && b->size() > 1) {
      out += (*b)[0];
      return out;
    }
    // No room at this digit: keep a's. Whatever follows stays below b, so only the rest of a still
    // bounds it: "1" and "2" give "1" followed by digit 31.
    out += kDigits[static_cast<size_t>(digit_a)];
    a = a.empty() ? a : a.substr(1);
    b.reset();
  }
}

Status validate(std::string_view key) {
  if (key.empty()) return fail("排序键不能为空");

  size_t length = int_length(key[0]);
  if (length == 0) {
    return fail(fmt::format("{}(键 {})",
                            fmt::format("排序键头字符必须是字母:{}", debug_char_at(key, 0)),
                            text::debug_str(key)));
  }
  if (key.size() < length) {
    return fail(
        fmt::format("排序键整数段不完整:{}(头字符要求总长 ≥ {})", text::debug_str(key), length));
  }
  for (size_t i = 0; i < key.size(); ++i) {
    if (!is_digit(key[i])) {
      return fail(fmt::format("{}(键 {})",
                              fmt::format("排序键含 base62 之外的字符:{}", debug_char_at(key, i)),
                              text::debug_str(key)));
    }
  }
  // Only the fraction is held to this, so "a0" passes. "a1" and "a10" would be the same number,
  // with no key between them.
  if (key.size() > length && key.back() == kDigits.front()) {
    return fail(fmt::format("排序键小数段不得以 '0' 结尾(非规范形态):{}", text::debug_str(key)));
  }
  if (key == kSmallestInt) {
    return fail(fmt::format("最小整数段保留,不可作为键:{}", text::debug_str(key)));
  }
  return {};
}

Result<std::string> key_between(std::optional<std::string_view> before,
                                std::optional<std::string_view> after) {
  if (!before && !after) return std::string(kFirstKey);
  if (before) QV_TRY(validate(*before));
  if (after) QV_TRY(validate(*after));

  // Equal keys are refused as well as reversed ones.
  if (before && after && !(*before < *after)) {
    return fail(fmt::format("排序键无中间可插:要求 a < b,收到 a={} b={}", text::debug_str(*before),
                            text::debug_str(*after)));
  }

  if (!after) {
    std::string_view ia = int_part(*before);
    // "a5V" is followed by "a6"; only the largest integer part has no next one, and then the
    // fraction grows instead.
    if (auto next = increment_int(ia)) return std::move(*next);
    return std::string(ia) + midpoint(before->substr(ia.size()), std::nullopt);
  }

  std::string_view ib = int_part(*after);
  std::string_view fb = after->substr(ib.size());
  if (!before) {
    // fb is not empty here, since validate() refused the bare smallest part; midpoint() needs
    // that.
    if (ib == kSmallestInt) return std::string(ib) + midpoint("", fb);
    // The integer part alone is a prefix of the key and so sorts before it: "a5V" gives "a5".
    if (!fb.empty()) return std::string(ib);
    auto previous = decrement_int(ib);
    if (!previous) return fail(unreachable(*after));
    // The bare smallest part is reserved, so it gets a fraction to make a legal key.
    if (*previous == kSmallestInt) return std::move(*previous) + midpoint("", std::nullopt);
    return std::move(*previous);
  }

  std::string_view ia = int_part(*before);
  std::string_view fa = before->substr(ia.size());
  // With equal integer parts, before < after makes fa the smaller fraction, as midpoint()
  // requires.
  if (ia == ib) return std::string(ia) + midpoint(fa, fb);
  auto next = increment_int(ia);
  if (!next) return fail(unreachable(*before));
  // "a1" and "a3" give "a2". Between "a1V" and "a2" the next part is not below the upper key, so
  // the lower key's fraction is raised instead, which stays under "a2".
  if (std::string_view(*next) < *after) return std::move(*next);
  return std::string(ia) + midpoint(fa, std::nullopt);
}

}  // namespace quorvel::frindex
