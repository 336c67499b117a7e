/*
 * Tests core::CommandLine. Arguments starting with one or two dashes are switches: "name=value"
 * gives the value, and a bare switch or "name=" gives "". Arguments starting with a slash are not
 * switches, nothing after "--" is read, and names must match in full. Raw joins the arguments with
 * single blanks.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(CommandLine, Switches) {
  const CommandLine cl({"--url=http://127.0.0.1:8080/a?b=c", "-enable-menu", "/fast", "--quick-run",
                        "--empty=", "--", "--after"});
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // SwitchValue gives nullopt for a switch that is absent and "" for one that is present with no
  // value, so callers can tell the two apart.
  const Case cases[] = {
      {"url", "http://127.0.0.1:8080/a?b=c"},
      {"enable-menu", ""},
      {"quick-run", ""},
      {"empty", ""},
      {"fast", std::nullopt},   // not a switch: no dash
      {"after", std::nullopt},  // behind "--"
      {"ur", std::nullopt},     // a prefix of a name is not the name
      {"quick", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cl.SwitchValue(c.name), c.value) << c.name;
  EXPECT_TRUE(cl.HasSwitch("url"));
  EXPECT_FALSE(cl.HasSwitch("single-process"));
}

TEST(CommandLine, RawJoinsArgumentsWithBlanks) {
  // Arguments are joined without quoting, so "b c" cannot be told from two arguments, and an empty
  // last argument leaves a trailing blank.
  EXPECT_EQ(CommandLine({"--a", "b c", ""}).Raw(), "--a b c ");
  EXPECT_EQ(CommandLine({"", "x"}).Raw(), " x");
  EXPECT_EQ(CommandLine().Raw(), "");
}

}  // namespace
}  // namespace core
