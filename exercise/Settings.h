#pragma once
// Reading and writing the settings typed into the edit boxes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The value of text when it is, in full: spaces, then either an optional sign and decimal
// digits within the int32 range, or one of "$", "x", "X", "0x", "0X" and hex digits fitting
// 32 bits (taken as a signed pattern, so "$FFFFFFFF" is -1). Nothing otherwise.
std::optional<int32_t> ParseSetting(std::u16string_view text);

// ParseSetting's value, or def when the text is not accepted.
int32_t TextToIntDef(std::u16string_view text, int32_t def);

// Plain signed decimal: no leading zeros, "-" for negatives, no separators.
std::u16string IntToText(int32_t value);
