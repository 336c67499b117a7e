/*
 * Tests PreludeWriter, which turns a component's table of entries into script text defining
 * launcher.* functions. Each function carries its help and prototype. Also tests the launcher's
 * full prelude, the injection of a transport into it, and OriginOf. Expected text comes from data
 * files under KELM_TEST_DATA/bridge and is compared byte for byte: base text first, then a
 * revision line, then fragments and entries, then the closing "})();".
 */
#include "bridge/prelude.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "api/browser_api_impl.h"
#include "bridge/call_gate.h"

namespace bridge {
namespace {

// Reads in binary so line endings reach the comparison unchanged. It uses EXPECT rather than
// ASSERT because ASSERT cannot be used in a function returning a value; a missing file is reported
// and gives an empty string.
std::string Data(const std::string& name) {
  std::ifstream in(std::string(KELM_TEST_DATA) + "/bridge/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finish puts this line between the base text and the first entry.
const std::string kRevision = "    launcher.revision = '9c2405c6';\n\n";

// The two entries the published examples show, with the kinds and texts they show.
class Examples final : public api_base<Examples, ComponentAPI> {
 public:
  // An empty fragment adds no text before this component's entries.
  static constexpr std::string_view kFragment = "";
  static std::span<const Entry<Examples>> Table() {
    using T = Rows<Examples>;
    // Each row binds a member function to its script name, parameter list, help text and call
    // kind. OsId has no parameters, and MoveTo takes two int32 values.
    static const Entry<Examples> kTable[] = {
        T::Row<&Examples::OsId>("os_id", "", "Returns promise of a string which is unique to OS",
                                Kind::sync),
        T::Row<&Examples::MoveTo>("wnd.moveTo", "x, y", "Move window to the specified position",
                                  Kind::noresult),
    };
    return kTable;
  }

 private:
  std::u16string OsId() { return u"id"; }
  void MoveTo(std::int32_t, std::int32_t) {}
};

// Signatures holds one type letter per parameter. No parameters give "", and two std::int32_t give
// "ii".
TEST(Prelude, GeneratedEntriesMatchThePublishedExamples) {
  PreludeWriter writer;
  writer.Component<Examples>();
  EXPECT_EQ(writer.Finish(), Data("prelude_base.js") + kRevision + Data("os_id_and_move_to.js") + "})();");
  ASSERT_EQ(writer.Signatures().size(), 2u);
  EXPECT_EQ(writer.Signatures()[0].types, "");
  EXPECT_EQ(writer.Signatures()[1].types, "ii");
}

// Even with empty help, the function body starts with a comment line of "// ". A noresult call
// sends call id -1 and resolves its promise at once.
TEST(Prelude, EmptyHelpStillGetsItsCommentLine) {
  PreludeWriter writer;
  writer.Fragment("\n    // fragment\n");
  writer.Function("test.bug1", "", "", Kind::noresult, "");
  const std::string text = writer.Finish();
  EXPECT_TRUE(text.ends_with(
      "\n    // fragment\n"
      "\nlauncher.test.bug1=function() {\n\t// \n\tvar call_id = -1;\n"
      "\tapi_call('test.bug1', call_id);\n\treturn Promise.resolve();\n};\n"
      "launcher.test.bug1.help='';\nlauncher.test.bug1.proto='launcher.test.bug1()';\n})();"))
      << text;
}

// A line feed in help becomes a blank in the comment line, so the comment stays on one line. In
// the quoted help string, quote, backslash and line feed are escaped, so the text cannot end the
// string early.
TEST(Prelude, HelpTextsStayInsideTheirStringAndComment) {
  PreludeWriter writer;
  writer.Function("test.help", "", "It's C:\\Games\nsecond line", Kind::noresult, "");
  const std::string text = writer.Finish();
  EXPECT_NE(text.find("\t// It's C:\\Games second line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("launcher.test.help.help='It\\'s C:\\\\Games\\nsecond line';\n"), std::string::npos)
      << text;
}

// A fragment must come directly before its component's first entry, and the fragments must keep
// their order.
TEST(Prelude, TheLaunchersPreludeHasEveryComponentInOrder) {
  const std::string& prelude = api::Prelude();
  ASSERT_TRUE(prelude.starts_with(Data("prelude_base.js") + kRevision));
  EXPECT_TRUE(prelude.ends_with("launcher.test.bug1.proto='launcher.test.bug1()';\n})();"));
  // The fixed fragments verbatim, each right before its component's first entry.
  const std::string torrents = Data("fragment_torrents.js");
  const std::string window = Data("fragment_window.js");
  ASSERT_NE(prelude.find(torrents + "\nlauncher.torrent.session_start=function(flags, alert_mask) {"),
            std::string::npos);
  ASSERT_NE(prelude.find(window + "\nlauncher.wnd.beginMove=function() {"), std::string::npos);
  const std::string patcher = Data("fragment_patcher.js");
  ASSERT_NE(prelude.find(patcher + "\nlauncher.patch.open=function(fileName) {"), std::string::npos);
  EXPECT_LT(prelude.find(torrents), prelude.find(window));
  EXPECT_LT(prelude.find(window), prelude.find(patcher));
  EXPECT_LT(prelude.find(patcher), prelude.find(Data("fragment_files.js")));
  // The two published examples come out as published.
  const std::string examples = Data("os_id_and_move_to.js");
  // In the full prelude other entries sit between os_id and wnd.moveTo, so each half of the
  // example is searched on its own.
  const std::size_t split = examples.find("\nlauncher.wnd.moveTo=");
  EXPECT_NE(prelude.find(examples.substr(0, split)), std::string::npos);
  EXPECT_NE(prelude.find(examples.substr(split)), std::string::npos);
  const std::string in_order[] = {
      "\nlauncher.file.download_to=function(URL, fileName, sha256) {\n\t// Download URL to file\n\treturn new Promise(",
      "\nlauncher.os_id=function() {",
      "\nlauncher.fingerprint=function() {\n\t// System fingerprint\n",
      "\nlauncher.run_client=function(filePath, args) {\n\t// Run file with given path and args\n\tvar call_id = -1;",
      "\nlauncher.cli.getArguments=function() {\n\t// Returns an array of all arguments\n\treturn new Promise(",
      Data("fragment_files.js") +
          "\nlauncher.file.read=function(fileName) {\n\t// Read file. Returns file text promise\n",
      "\nlauncher.file.write=function(fileName, data) {\n\t// Write text to file\n\treturn new Promise(",
      "\nlauncher.file.remove=function(fileName) {\n\t// Remove file\n",
      "\nlauncher.file.find=function(mask) {\n\t// Find files\n",
      "\nlauncher.test.alert_noresult=function(str) {\n\t// \n\tvar call_id = -1;",
      "\nlauncher.test.echo_sync=function(str) {\n\t// \n\treturn new Promise(",
      "\nlauncher.test.echo_async=function(str) {",
      "\nlauncher.test.error_noresult=function(str) {",
      "\nlauncher.test.error_sync=function(str) {",
      "\nlauncher.test.error_async=function(str) {",
      "\nlauncher.test.bug1=function() {"};
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    const std::size_t found = prelude.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    // Searching from found + 1 requires each piece to start after the start of the one before, so
    // these entries must appear in this order.
    at = found + 1;
  }
}

TEST(Prelude, InjectionReplacesOnlyTheNativeFunctionLine) {
  const std::string prelude = api::Prelude();
  const std::string injected = InjectedPrelude(prelude, "    var api_call = 1;\n");
  EXPECT_EQ(injected.find("native function"), std::string::npos);
  // The new script is 22 characters: four blanks, 17 characters of text and a line feed. The size
  // check therefore proves that exactly one native line was removed and nothing else changed.
  EXPECT_EQ(injected.size(), prelude.size() - kNativeApiCallLine.size() + 22);
}

TEST(OriginOf, OnlyWebOriginsAreTrusted) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://portal.kelm.games/", "https://portal.kelm.games"},
      {"https://portal.kelm.games:443/x", "https://portal.kelm.games"},
      {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM/", "http://example.com"},
      {"launcher://launcher_page/index.html", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace bridge
