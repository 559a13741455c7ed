// Arbitrary text as a setting: the parser must never crash and must agree with the reading
// below, written apart from it from the list of accepted forms.
//
// Input: a first byte with the low bit set takes each further byte as one character (so the
// fuzzer reaches digits and prefixes quickly); otherwise the rest is UTF-16LE.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "exercise/Settings.h"

namespace {

int DigitValue(char16_t c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c - u'0';
  if (c >= u'a' && c <= u'f') v = 10 + (c - u'a');
  if (c >= u'A' && c <= u'F') v = 10 + (c - u'A');
  return v < base ? v : -1;
}

// One or more digits of base, nothing else, value at most limit.
std::optional<uint64_t> Digits(std::u16string_view text, int base, uint64_t limit) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char16_t c : text) {
    const int d = DigitValue(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + d;
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<int32_t> Reference(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  for (std::u16string_view prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    const auto v = Digits(text.substr(prefix.size()), 16, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(*v));
  }
  bool negative = false;
  if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  const auto v = Digits(text, 10, negative ? 2147483648u : 2147483647u);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
}

std::u16string Decode(const uint8_t *data, size_t size) {
  std::u16string text;
  if (size == 0) return text;
  if (data[0] & 1) {
    for (size_t i = 1; i < size; ++i) text.push_back(data[i]);
  } else {
    for (size_t i = 1; i + 1 < size; i += 2) text.push_back(data[i] | data[i + 1] << 8);
  }
  return text;
}

void Print(const char *what, std::optional<int32_t> v) {
  if (v)
    fprintf(stderr, "%s: %d\n", what, *v);
  else
    fprintf(stderr, "%s: not accepted\n", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::u16string text = Decode(data, size);
  const std::optional<int32_t> got = ParseSetting(text);
  const std::optional<int32_t> want = Reference(text);
  if (got != want) {
    fprintf(stderr, "setting text of %zu characters:", text.size());
    for (char16_t c : text) fprintf(stderr, " U+%04X", static_cast<unsigned>(c));
    fprintf(stderr, "\n");
    Print("parser", got);
    Print("reference", want);
    abort();
  }
  return 0;
}
