// The dialog functions against the test extension plug-in, and the notification
// plug-in.
#include <stdlib.h>

#include "hostsvc/extplg.h"
#include "hostsvc/w32_test_util.h"

namespace {

using w32test::Results;

// Splits at newlines. Empty text gives an empty vector, and a final newline adds no empty entry,
// so "init 0\nfinalize 0\n" yields exactly two strings. The exact vector comparisons below depend
// on that.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The tests steer the plug-in through EXTPLG_* environment variables and read back what it wrote
// to the record file. Every piece of that state is outside the fixture object, so it has to be
// reset by hand.
class Dialogs : public ::testing::Test {
 protected:
  // Must stay repeatable, because the table test also calls it by hand before each case. Clearing
  // every answer variable keeps cases apart: the EXTPLG_RESULT of 2 from one request_pin_main case
  // would otherwise reach the change_pin_ds(true) case after it, which expects 1.
  void SetUp() override {
    record = tmp.path / "record";
    setenv("EXTPLG_RECORD", record.c_str(), 1);
    for (const char* v : {"EXTPLG_RESULT", "EXTPLG_TEXT1", "EXTPLG_TEXT2", "EXTPLG_FLAG", "EXTPLG_MESSAGE"})
      unsetenv(v);
    extplg::set_folder_for_tests("");
  }
  void TearDown() override { extplg::set_folder_for_tests(""); }
  void use_variant(const char* name) { extplg::set_folder_for_tests(std::string(TEST_PLUGIN_DIR) + "/" + name); }
  // Reads the record and deletes it, so a later call sees only what was recorded in between.
  std::vector<std::string> calls() {
    auto l = lines(w32test::read_all(record));
    std::filesystem::remove(record);
    return l;
  }

  w32test::TempDir tmp;
  std::filesystem::path record;
  w32test::Script s;
};

// Each row pairs the script's results with the request the plug-in saw. A flag of -99 appears
// where the script passed no flag, while 0 and 1 arrive unchanged. When two texts come back, TEXT2
// is returned before TEXT1, so "new" and "puk" give {"1", "puk", "new"}. A plug-in result of 2 or
// 0 becomes a lone "0" and the texts are dropped.
TEST_F(Dialogs, ModesTextsAndFlagsOneInitAndFinalizePerCall) {
  struct Case {
    const char* chunk;
    std::vector<std::pair<const char*, const char*>> env;
    Results want;
    std::string request;  // the plug-in's record of the request ("" = none)
  } cases[] = {
      {"return w32.request_pin_ds()", {{"EXTPLG_TEXT1", "1234"}}, {"1", "1234", "false"},
       "request mode=0 size1=128 size2=0 text2=0 flag=-99"},
      {"return w32.request_pin_ds(1)", {{"EXTPLG_TEXT1", "11"}, {"EXTPLG_FLAG", "0"}}, {"1", "11", "false"},
       "request mode=0 size1=128 size2=0 text2=0 flag=1"},
      {"return w32.request_pin_main(0)", {{"EXTPLG_TEXT1", "22"}, {"EXTPLG_FLAG", "1"}}, {"1", "22", "true"},
       "request mode=10 size1=128 size2=0 text2=0 flag=0"},
      {"return w32.request_pin_main()", {{"EXTPLG_RESULT", "2"}, {"EXTPLG_TEXT1", "x"}}, {"0"},
       "request mode=10 size1=128 size2=0 text2=0 flag=-99"},
      {"return w32.change_pin_ds(true)", {{"EXTPLG_TEXT1", "new"}, {"EXTPLG_TEXT2", "puk"}}, {"1", "puk", "new"},
       "request mode=5 size1=128 size2=128 text2=1 flag=-99"},
      {"return w32.change_pin_ds(false)", {{"EXTPLG_TEXT1", "new"}, {"EXTPLG_TEXT2", "old"}}, {"1", "old", "new"},
       "request mode=4 size1=128 size2=128 text2=1 flag=-99"},
      {"return w32.change_pin_ds()", {{"EXTPLG_RESULT", "0"}}, {"0"},
       "request mode=4 size1=128 size2=128 text2=1 flag=-99"},
      {"return w32.unlock_pin_ds()", {{"EXTPLG_TEXT1", "newpin"}, {"EXTPLG_TEXT2", "puk"}}, {"1", "puk", "newpin"},
       "request mode=3 size1=128 size2=128 text2=1 flag=-99"},
      {"return w32.show_message(8)", {{"EXTPLG_MESSAGE", "1"}}, {"1"}, "message 8"},
      {"return w32.show_message(17)", {{"EXTPLG_MESSAGE", "6"}}, {"6"}, "message 17"},
      {"return w32.request_plugin_valid()", {}, {"true"}, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(s.run(c.chunk), c.want) << c.chunk;
    // Every call is expected to be wrapped in its own init and finalize, including
    // request_plugin_valid, which sends no request and so leaves only those two lines.
    std::vector<std::string> want = {"init 0"};
    if (!c.request.empty()) want.push_back(c.request);
    want.push_back("finalize 0");
    EXPECT_EQ(calls(), want) << c.chunk;
  }
}

TEST_F(Dialogs, TextWithoutTerminatorIsCutAtTheBuffer) {
  // This value makes the plug-in fill the text buffer without a terminating zero. The result must
  // stop at the 128 bytes announced as size1 instead of running on.
  setenv("EXTPLG_TEXT1", "PLUGIN_FILL", 1);
  EXPECT_EQ(s.run("return w32.request_pin_main()"), (Results{"1", std::string(128, 'x'), "false"}));
}

// Without a plug-in the PIN functions answer -1, which scripts can tell from the 0 of a refused
// dialog. show_message has no such separate value and answers 0.
TEST_F(Dialogs, AnswersWithoutThePlugin) {
  use_variant("empty");
  struct Case {
    const char* chunk;
    Results want;
  } cases[] = {
      {"return w32.request_pin_ds()", {"-1"}},      {"return w32.request_pin_main(1)", {"-1"}},
      {"return w32.change_pin_ds(true)", {"-1"}},   {"return w32.unlock_pin_ds()", {"-1"}},
      {"return w32.show_message(8)", {"0"}},        {"return w32.request_plugin_valid()", {"false"}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.run(c.chunk), c.want) << c.chunk;
  EXPECT_FALSE(std::filesystem::exists(record));
}

// Both variants are refused as a whole: all three functions answer as if no plug-in were there,
// and the absent record shows that not even Init ran.
TEST_F(Dialogs, IncompletePluginIsRefusedBeforeInit) {
  for (const char* v : {"nomsg", "noreq"}) {
    use_variant(v);
    EXPECT_EQ(s.run("return w32.request_plugin_valid()"), Results{"false"}) << v;
    EXPECT_EQ(s.run("return w32.request_pin_ds()"), Results{"-1"}) << v;
    EXPECT_EQ(s.run("return w32.show_message(1)"), Results{"0"}) << v;
    EXPECT_FALSE(std::filesystem::exists(record)) << v;
  }
  use_variant("noinit");  // Init and Finalize are optional
  setenv("EXTPLG_TEXT1", "9", 1);
  EXPECT_EQ(s.run("return w32.request_pin_ds()"), (Results{"1", "9", "false"}));
  // The request is the only line: a plug-in lacking Init and Finalize is still used, just without
  // the surrounding calls.
  EXPECT_EQ(calls(), std::vector<std::string>{"request mode=0 size1=128 size2=0 text2=0 flag=-99"});
}

TEST_F(Dialogs, ArgumentsAreChecked) {
  // A Lua error comes back as the first result string, so the message is searched for in element
  // 0.
  EXPECT_NE(s.run("return w32.show_message()")[0].find("bad argument #1 to 'show_message'"), std::string::npos);
  EXPECT_NE(s.run("return w32.request_pin_ds('x')")[0].find("bad argument #1"), std::string::npos);
}

// The plug-in stays loaded for the life of the process: each case runs in its own
// process (CTest runs every case alone).
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    record = tmp.path / "record";
    setenv("NOTIFYPLG_RECORD", record.c_str(), 1);
  }
  void TearDown() override { extplg::set_folder_for_tests(""); }
  w32test::TempDir tmp;
  std::filesystem::path record;
  w32test::Script s;
};

TEST_F(Notify, LoadedOnceAndKept) {
  // Detach and monitor do not load the plug-in themselves. Before the first attach they answer
  // false, and the record checked at the end has no entry for them.
  EXPECT_EQ(s.run("return w32.notify_reader_detach(), w32.notify_reader_monitor('R')"), (Results{"false", "false"}));
  EXPECT_EQ(s.run("return w32.notify_reader_attach()"), Results{"true"});
  EXPECT_EQ(s.run("return w32.notify_reader_attach()"), Results{"true"});
  EXPECT_EQ(s.run("return w32.notify_reader_monitor('Reader 0'), w32.notify_reader_detach()"),
            (Results{"true", "true"}));
  // A second script state of the process shares the loaded plug-in.
  w32test::Script other;
  EXPECT_EQ(other.run("return w32.notify_reader_detach()"), Results{"true"});
  // One "load" against two "attach" lines shows that the second attach reused the loaded plug-in
  // but still called it. The last "detach" comes from the second script state.
  EXPECT_EQ(lines(w32test::read_all(record)),
            (std::vector<std::string>{"load", "attach", "attach", "monitor Reader 0", "detach", "detach"}));
}

TEST_F(Notify, MissingEntryPointRefusesThePlugin) {
  extplg::set_folder_for_tests(std::string(TEST_PLUGIN_DIR) + "/nomonitor");
  EXPECT_EQ(s.run("return w32.notify_reader_attach()"), Results{"false"});
  EXPECT_EQ(s.run("return w32.notify_reader_monitor('R'), w32.notify_reader_detach()"), (Results{"false", "false"}));
  // The loop accepts an empty record too; what it rules out is any line other than "load".
  for (const auto& l : lines(w32test::read_all(record))) EXPECT_EQ(l, "load");  // loaded, never called
}

}  // namespace
