// The README's option tables and the gateway's own option table and --help agree.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "gateway/app/option_table.hpp"
#include "gateway/app/options.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillmoor::gateway;

// "--max-tunnels N", or "--require-auth" for a flag: an option as --help and the README name it.
std::string labelOf(const optionTable::Option& option) {
  return std::string(option.name) + (option.valueName.empty() ? "" : " " + std::string(option.valueName));
}

// Label to default, from the rows "| `--max-tunnels N` | `1000` | ... |" of the tables under
// "### The gateway on its own"; the default without its backticks.
std::map<std::string, std::string> readmeOptions() {
  const std::string readme = testing_support::readFile(QUILLMOOR_SOURCE_DIR "/README.md");
  const std::size_t start = readme.find("\n### The gateway on its own\n");
  EXPECT_NE(start, std::string::npos) << "the README's section on the gateway";
  const std::string section = readme.substr(start, readme.find("\n### ", start + 1) - start);

  std::map<std::string, std::string> options;
  static const std::regex row(R"(^\| `(--[^`]+)` \| ([^|]*?) \|)");
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, row)) continue;
    std::string shown = std::regex_replace(match[2].str(), std::regex("`"), "");
    EXPECT_TRUE(options.emplace(match[1], shown).second) << "a second row for " << match[1];
  }
  return options;
}

// The default --help shows for an option, as in "(default 1000)" or "(default: as bound)",
// from its row and the lines below it; "" where it shows none.
std::string helpDefault(const std::string& help, const std::string& label) {
  std::size_t at = help.find("\n  " + label + " ");
  if (at == std::string::npos) at = help.find("\n  " + label + "\n");
  EXPECT_NE(at, std::string::npos) << label << " in --help";
  // The row ends where the next option or a blank line starts.
  static const std::regex rowEnd(R"(\n(  -|\n))");
  std::smatch end;
  const std::string rest = help.substr(at + 1);
  const std::string row = std::regex_search(rest, end, rowEnd) ? rest.substr(0, end.position(0)) : rest;
  std::string joined = std::regex_replace(row, std::regex(R"(\s+)"), " ");
  std::smatch found;
  return std::regex_search(joined, found, std::regex(R"(\(default:? ([^)]*)\))")) ? found[1].str() : "";
}

TEST(ReadmeOptions, NameEveryOptionOfTheGatewayAndNoOther) {
  std::set<std::string> inReadme, inTable;
  for (const auto& [label, shown] : readmeOptions()) inReadme.insert(label);
  for (const auto& option : optionTable::rows) inTable.insert(labelOf(option));
  for (const auto& label : inTable) EXPECT_TRUE(inReadme.contains(label)) << label << " is missing from the README";
  for (const auto& label : inReadme) EXPECT_TRUE(inTable.contains(label)) << label << " is no option of the gateway";
}

TEST(ReadmeOptions, GiveTheDefaultsHelpShows) {
  const std::string help = helpText("quillmoor-gateway");
  const auto readme = readmeOptions();
  for (const auto& option : optionTable::rows) {
    const std::string label = labelOf(option);
    const auto row = readme.find(label);
    if (row == readme.end()) continue;  // the test above names it
    const std::string shown = helpDefault(help, label);
    if (!shown.empty()) {
      EXPECT_EQ(row->second, shown) << label;
    } else {
      // No default in --help: the README may only say the option is unset.
      EXPECT_EQ(row->second, option.valueName.empty() ? "off" : "none") << label;
    }
  }
}

}  // namespace
