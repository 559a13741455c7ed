/*
 * Converts between edit-box text and 32-bit integers. ParseSetting drops leading spaces, chooses
 * hex or decimal by prefix and passes the rest to ReadDigits, which takes all of it or nothing;
 * TextToIntDef turns a refusal into the caller's default.
 */
#include "exercise/Settings.h"

namespace {

// Digit value in the given base, or -1.
int DigitValue(char16_t c, int base) {
  int value = -1;
  if (c >= u'0' && c <= u'9')
    value = c - u'0';
  else if (c >= u'a' && c <= u'f')
    value = c - u'a' + 10;
  else if (c >= u'A' && c <= u'F')
    value = c - u'A' + 10;
  // The base decides last: 'a' is 10, refused in decimal but taken in hex.
  return value < base ? value : -1;
}

// Reads one or more digits filling the whole of text; nothing when the value passes limit.
std::optional<uint64_t> ReadDigits(std::u16string_view text, int base, uint64_t limit) {
  // Without this a bare "$" or "-" would read as 0.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : text) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > limit) return std::nullopt;  // also keeps value far from uint64 overflow
  }
  return value;
}

}  // namespace

std::optional<int32_t> ParseSetting(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return std::nullopt;
  // Trailing spaces stay, so "15 " is refused.
  text.remove_prefix(first);

  // Prefixes are tried before any sign, so "-$10" goes on to the decimal branch and fails at '$'.
  for (const std::u16string_view prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
    if (text.starts_with(prefix)) {
      const auto pattern = ReadDigits(text.substr(prefix.size()), 16, UINT32_MAX);
      if (!pattern) return std::nullopt;
      return static_cast<int32_t>(static_cast<uint32_t>(*pattern));
    }
  }

  bool negative = false;
  if (text.starts_with(u'+') || text.starts_with(u'-')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  // "-2147483648" is accepted, "2147483648" is not.
  const uint64_t limit = negative ? uint64_t{1} << 31 : INT32_MAX;
  const auto magnitude = ReadDigits(text, 10, limit);
  if (!magnitude) return std::nullopt;
  // Widened because negating 2147483648 needs more than 32 bits.
  const auto value = static_cast<int64_t>(*magnitude);
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t TextToIntDef(std::u16string_view text, int32_t def) {
  return ParseSetting(text).value_or(def);
}

std::u16string IntToText(int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}
