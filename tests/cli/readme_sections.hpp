// Reading the examples out of README.md, by the title of the section that
// shows them, so that a test keeps finding them when the document is
// reordered.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brimwell::cli_test {

// The fenced code blocks of README.md's section titled `title` (a heading
// of any level), by the language named after the opening fence, in order:
// from the heading to the next heading of the same or a higher level, lines
// inside code blocks aside. Empty when there is no such heading.
std::map<std::string, std::vector<std::string>> ReadmeSectionBlocks(const std::string& title);

// The `n`th block of `language` in that section; empty when there is none.
std::string ReadmeBlock(const std::string& title, const std::string& language, size_t n = 0);

}  // namespace brimwell::cli_test
