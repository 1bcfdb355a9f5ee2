/*
 * Runs a table of texts through both Printable and PrintableLine, so each row shows where the two
 * differ. Only a line feed at the very end stays a break in PrintableLine. Every other control
 * byte, an embedded NUL included, becomes a lower-case \xHH escape, and UTF-8 bytes are left
 * alone.
 */
#include "session/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ktx {
namespace {

TEST(PrintableTextTest, ControlCharactersAreShownAsHex) {
  struct Case {
    const char* name;
    std::string text;
    std::string printable;
    std::string line;  // PrintableLine
  } cases[] = {
      {"plain", "ktx740upd", "ktx740upd", "ktx740upd"},
      {"an escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"tab, carriage return, delete", "\t\r\x7f", "\\x09\\x0d\\x7f", "\\x09\\x0d\\x7f"},
      {"a line break inside", "a\nb", "a\\x0ab", "a\\x0ab"},
      {"a line break at the end", "a\n", "a\\x0a", "a\n"},
      {"two at the end: the last stays", "a\n\n", "a\\x0a\\x0a", "a\\x0a\n"},
      {"a carriage return before it", "a\r\n", "a\\x0d\\x0a", "a\\x0d\n"},
      {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"UTF-8 as it is", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.text), c.printable);
    EXPECT_EQ(PrintableLine(c.text), c.line);
  }
}

}  // namespace
}  // namespace ktx
