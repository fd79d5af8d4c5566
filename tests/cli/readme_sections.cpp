/*
 * Reads README.md afresh at each call and tracks fences and headings line by line; ReadmeBlock
 * then picks one block from the resulting map.
 */
#include "tests/cli/readme_sections.hpp"

#include <filesystem>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {

std::map<std::string, std::vector<std::string>> ReadmeSectionBlocks(const std::string& title) {
  std::map<std::string, std::vector<std::string>> blocks;
  std::istringstream in(ReadFile((std::filesystem::path(BRIMWELL_SOURCE_ROOT) / "README.md").string()));
  size_t level = 0;  // the section's, once in it
  std::string language, block;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      // Only a closing fence stores a block, under the opening fence's language, which must be
      // read before it is overwritten below.
      if (fenced && level != 0) blocks[language].push_back(block);
      fenced = !fenced;
      language = line.substr(3);
      block.clear();
      continue;
    }
    if (fenced) {
      block += line + "\n";
      continue;
    }
    const size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') continue;
    // In a level 2 section, "###" (3) stays inside and the next "##" (2) ends it.
    if (level != 0 && hashes <= level) break;
    if (line.substr(hashes + 1) == title) level = hashes;
  }
  return blocks;
}

std::string ReadmeBlock(const std::string& title, const std::string& language, size_t n) {
  // For an absent language, operator[] yields an empty list, so any n gives "".
  const std::vector<std::string> blocks = ReadmeSectionBlocks(title)[language];
  return n < blocks.size() ? blocks[n] : "";
}

}  // namespace brimwell::cli_test
