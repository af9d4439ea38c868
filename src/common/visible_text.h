// Text made safe to show on one line: every control character as a visible escape.
#pragma once

#include <string>
#include <string_view>

// \n, \r and \t as such, other characters below 0x20 and 0x7F as \x1b, and U+0080 to U+009F
// (UTF-8, among them U+0085, a line break to some readers) as \u0085.
std::string VisibleText(std::string_view text);
