// Text helpers behind the settings' value checks: the same rules serve a client's request and
// the settings file, so that what is in force is what the file holds and what the next start
// reads. Text values are stored without leading and trailing blanks and hold no control
// character (they would break the file's lines and the log's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when text holds a character below 0x20 or 0x7F.
bool HasControlCharacter(std::string_view text);
// Text without leading and trailing spaces.
std::string TrimBlanks(std::string_view text);
// Text without its control characters.
std::string WithoutControlCharacters(std::string_view text);
// The longest start of text of at most maxBytes bytes that does not end inside a UTF-8
// sequence.
std::string CutAtCharacterBoundary(std::string_view text, std::size_t maxBytes);
