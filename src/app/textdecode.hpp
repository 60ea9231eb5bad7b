#pragma once
// Text files users drop or upload come from many editors: UTF-8 with or without a signature,
// UTF-16 (Windows Notepad's "Unicode") with or without a byte-order mark, and GB18030 from
// older Chinese systems. Everything is turned into UTF-8 before the line parser sees it.

#include <string>
#include <string_view>

namespace velk::app {

/// Decodes a file's bytes to UTF-8: UTF-16 by its byte-order mark or, without one, by the look
/// of its first units; UTF-8 as it is (a signature dropped); anything else as GB18030, where
/// bytes that are not GB18030 either become U+FFFD.
std::string decodeText(std::string_view bytes);

/// UTF-16 to UTF-8. A trailing odd byte is ignored; unpaired surrogates become U+FFFD.
std::string decodeUTF16(std::string_view bytes, bool littleEndian);

}  // namespace velk::app
