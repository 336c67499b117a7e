/*
 * Checks the text that ObjectTextWriter appends to a string owned by the caller. Each call adds
 * 'key':value and a comma, so the output of several calls joins into the body of a single-quoted
 * object. A table of cases runs each case on a fresh writer and an empty string. A second test
 * pins which members StatusMembers writes for a torrent_status, in what order and under what
 * conditions. The last test checks that AlertReporter::OnAlertScript wraps category, type, message
 * and data into one on_alert call string.
 */
#include "torrent/object_text_writer.h"

#include <functional>
#include <limits>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <libtorrent/error.hpp>

#include "torrent/alert_reporter.h"

namespace torrent {
namespace {

// One row of the table: a label printed on failure, the calls to make on a fresh writer, and the
// exact text those calls must leave.
struct WriterCase {
  const char* what;
  std::function<void(ObjectTextWriter&)> write;
  const char* text;
};

TEST(ObjectTextWriterTest, WritesEveryValueForm) {
  lt::sha1_hash hash;
  // Byte i is i*13 stored as a char, so the expected hex starts 00, 0d, 1a and ends with f7 (19*13
  // = 247).
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<char>(i * 13);
  const WriterCase cases[] = {
      {"int", [](auto& w) { w.Int("n", -42); }, "'n':-42,"},
      {"64-bit", [](auto& w) { w.Int("n", 5'000'000'000LL); }, "'n':5000000000,"},
      {"float", [](auto& w) { w.Float("p", 0.25f); }, "'p':0.25,"},
      {"float, six digits", [](auto& w) { w.Float("p", 1.0f / 3.0f); }, "'p':0.333333,"},
      {"bools", [](auto& w) { w.Bool("a", true), w.Bool("b", false); }, "'a':true,'b':false,"},
      {"escapes", [](auto& w) { w.String("s", "a\"b'c\\d\ne\tf\rg\bh\fi"); },
       R"('s':'a\"b\'c\\d\ne\tf\rg\bh\fi',)"},
      {"other bytes unchanged", [](auto& w) { w.String("s", "\x01\xd0\xaf"); },
       "'s':'\x01\xd0\xaf',"},
      {"hash", [&](auto& w) { w.Hash("h", hash); },
       "'h':'000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7',"},
      {"address, no port", [](auto& w) { w.Address("ip", lt::make_address("127.0.0.1")); },
       "'ip':'127.0.0.1',"},
      {"state", [](auto& w) { w.State("s", 3); }, "'s':'downloading',"},
      {"state 7", [](auto& w) { w.State("s", 7); }, "'s':'checking_resume_data',"},
      {"state out of range", [](auto& w) { w.State("s", 8), w.State("t", -1); },
       "'s':'UNKNOWN','t':'UNKNOWN',"},
      {"error pair", [](auto& w) { w.Error(lt::errors::invalid_torrent_handle); },
       "'error_cat':'libtorrent','error_code':20,"},
      {"request", [](auto& w) { w.Request("request", 4, 16384, 16384); },
       "'request':[4,16384,16384],"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Each case gets a new string, so its expected text covers only that case's calls; a single
    // writer call can add two members.
    ObjectTextWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.text) << c.what;
  }
}

TEST(ObjectTextWriterTest, StatusMembersKeepTheirOrderAndConditions) {
  lt::torrent_status status;
  status.state = lt::torrent_status::seeding;
  status.progress = 1.0f;
  std::string plain;
  ObjectTextWriter(plain).StatusMembers(status);
  // Members for unset flags write nothing: the plain status gives only state and progress, and a
  // float of 1.0 is printed as 1.
  EXPECT_EQ(plain, "'state':'seeding','progress':1,");

  // Once finished, paused, an error and need_save_resume are set, their members come before state
  // and progress, in the fixed order the expected text shows.
  status.is_finished = true;
  status.flags = lt::torrent_flags::paused | lt::torrent_flags::upload_mode;
  // The error member holds the category's message text for ENOENT, not the number.
  status.errc = lt::error_code(ENOENT, boost::system::generic_category());
  status.need_save_resume = true;
  std::string full;
  ObjectTextWriter(full).StatusMembers(status);
  EXPECT_EQ(full,
            "'finished':true,'paused':true,'error_text':'No such file or directory',"
            "'need_save_resume':true,'upload_mode':true,'state':'seeding','progress':1,");
}

struct ScriptCase {
  const char* what;
  int category;
  const char* type;
  const char* message;
  const char* data;
  const char* script;
};

TEST(OnAlertScriptTest, EscapesTypeAndMessageAndKeepsData) {
  const ScriptCase cases[] = {
      {"plain", 64, "torrent_finished_alert", "done", "{}",
       R"(launcher.torrent.on_alert(64,"torrent_finished_alert","done",{}))"},
      {"quote and line break", 17, "tracker_error_alert", "say \"no\"\nnow", "{'msg':'a\\n',}",
       R"(launcher.torrent.on_alert(17,"tracker_error_alert","say \"no\"\u000Anow",{'msg':'a\n',}))"},
      {"apostrophe, backslash, control", 1, "t", "it's C:\\x\x1f", "{}",
       R"(launcher.torrent.on_alert(1,"t","it\'s C:\\x\u001F",{}))"},
      {"UTF-8 kept, broken bytes replaced", 1, "t", "\xd0\xaf\xff", "{'s':'\xc3',}",
       "launcher.torrent.on_alert(1,\"t\",\"\xd0\xaf\xef\xbf\xbd\",{'s':'\xef\xbf\xbd',})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlertReporter::OnAlertScript(c.category, c.type, c.message, c.data), c.script)
        << c.what;
  }
}

}  // namespace
}  // namespace torrent
