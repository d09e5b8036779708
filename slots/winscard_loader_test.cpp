/*
 * Checks the table loader against fake PC/SC libraries, then its text helpers and the translation
 * of PC/SC numbers on their own. The loader tests first call reset_for_tests with a module path
 * and a fake system library, because the table is process-wide and would otherwise keep the
 * previous test's pointers. They then trigger the filling and compare table entries with symbols
 * looked up in the same fake. What the fake was asked and what was logged show which path the
 * loader took.
 */
#include <memory>

#include "pkcs11/initialize_hooks.h"
#include "slots/pcsc_numbers.h"
#include "slots/pcsc_test_util.h"

using namespace pcsctest;

namespace {

class Loader : public PcscFixture {
 protected:
  // Writes the file whose name the loader derives from the module path. The stream closes on
  // return, so the text is on disk before InitWinScard reads it.
  void write_conf(const std::string& text) {
    std::ofstream f(module_path + ".conf");
    f << text;
  }
  // Copies a fake variant into the module's folder under `name`.
  std::string place(const std::string& variant, const std::string& name) {
    fs::path to = module_dir / name;
    fs::copy_file(fake_path(variant), to, fs::copy_options::overwrite_existing);
    return to.string();
  }
  // Looks up the name without an underscore, so it fits only fakes whose plain name is the one
  // chosen; the underscore tests compare their symbols directly. It relies on both lookups
  // reaching the same mapping of the file.
  bool uses(const FakeLib& lib) const {
    return winscard().EstablishContext ==
           reinterpret_cast<PfnEstablishContext>(lib.sym("SCardEstablishContext"));
  }
};

}  // namespace

TEST_F(Loader, SystemLibraryWithoutConfigurationFile) {
  FakeLib sys(fake_path("fakepcsc"));
  winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc"));
  EXPECT_EQ(InitWinScard(1), 1);
  EXPECT_TRUE(uses(sys));
  EXPECT_EQ(winscard().Transmit, reinterpret_cast<PfnTransmit>(sys.sym("SCardTransmit")));
  EXPECT_EQ(winscard().ConnectA, reinterpret_cast<PfnConnect>(sys.sym("SCardConnect")));
  // The library's own record has to win over the module's replacement.
  EXPECT_EQ(winscard().T1Pci, sys.sym("g_rgSCardT1Pci"));
  EXPECT_EQ(winscard().Cancel, nullptr);
  // This fake has no "W" name, and a missing one leaves null without making the filling fail.
  EXPECT_EQ(winscard().ListReadersW, nullptr);
  // The inner double quotes come from the log, which puts them around string arguments; the single
  // ones belong to the format.
  EXPECT_EQ(log_count("InitWinScard: unable to open configuration file: '\"" + module_path + ".conf\"'"), 1);
  // Filled once: a second call changes nothing and logs nothing.
  int lines = static_cast<int>(written_lines().size());
  EXPECT_EQ(InitWinScard(1), 1);
  EXPECT_EQ(static_cast<int>(written_lines().size()), lines);
}

// The front never names the loader: the slot layer hooks it into C_Initialize.
TEST_F(Loader, FilledByTheFrontsInitializeHooks) {
  FakeLib sys(fake_path("fakepcsc"));
  winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc"));
  // InitWinScard isn't called here: the hook that the loader registered during static
  // initialisation has to do the filling.
  p11_run_initialize_hooks();
  EXPECT_TRUE(uses(sys));
  EXPECT_EQ(winscard().Transmit, reinterpret_cast<PfnTransmit>(sys.sym("SCardTransmit")));
}

TEST_F(Loader, UnderscoreNamesComeFirst) {
  FakeLib sys(fake_path("fakepcsc_under"));
  winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc_under"));
  ASSERT_EQ(InitWinScard(1), 1);
  EXPECT_EQ(winscard().Transmit, reinterpret_cast<PfnTransmit>(sys.sym("_SCardTransmit")));
  EXPECT_EQ(winscard().EstablishContext, reinterpret_cast<PfnEstablishContext>(sys.sym("_SCardEstablishContext")));
  EXPECT_EQ(winscard().ConnectA, reinterpret_cast<PfnConnect>(sys.sym("_SCardConnect")));  // no "_SCardConnectA"
  SCARDCONTEXT ctx = 0;
  EXPECT_EQ(WinScardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  // Exactly one call: a system library is used without being challenged, and filling the table
  // calls none of its functions.
  EXPECT_EQ(sys.calls(), "_EstablishContext");
}

TEST_F(Loader, MissingT1RecordGetsTheModulesOwn) {
  FakeLib sys(fake_path("fakepcsc_not1"));
  winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc_not1"));
  ASSERT_EQ(InitWinScard(1), 1);
  EXPECT_EQ(winscard().T0Pci, sys.sym("g_rgSCardT0Pci"));
  EXPECT_EQ(winscard().RawPci, sys.sym("g_rgSCardRawPci"));
  // Must hold before the record is read below, hence the assertion that stops the test.
  ASSERT_EQ(winscard().T1Pci, winscard_detail::own_pci(2));
  EXPECT_EQ(winscard().T1Pci->dwProtocol, static_cast<unsigned long>(SCARD_PROTOCOL_T1));
  EXPECT_EQ(winscard().T1Pci->cbPciLength, sizeof(SCARD_IO_REQUEST));
  EXPECT_EQ(winscard_detail::own_pci(0)->dwProtocol, static_cast<unsigned long>(SCARD_PROTOCOL_RAW));
}

// No library at all: 0, an empty table, SCARD_E_UNEXPECTED; the next call tries again.
TEST_F(Loader, NoLibraryThenRetry) {
  // The folder doesn't exist yet, so loading from this path fails until the file is copied there
  // further down.
  fs::path later = root / "later" / "libpcsc-later.so";
  winscard_detail::reset_for_tests(module_path, later.string());
  EXPECT_EQ(InitWinScard(1), 0);
  EXPECT_EQ(winscard().EstablishContext, nullptr);
  SCARDCONTEXT ctx = 0;
  // The table is still empty, so this call makes a second attempt of its own before it gives up.
  EXPECT_EQ(WinScardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_E_UNEXPECTED);
  EXPECT_GE(log_count("InitWinScard: unable to use WINSCARD!"), 1);

  fs::create_directories(later.parent_path());
  fs::copy_file(fake_path("fakepcsc"), later);
  FakeLib sys(later.string());
  // There is no reset in between: the failed attempts must have left the once-only flag unset for
  // this call to fill the table.
  EXPECT_EQ(WinScardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  EXPECT_TRUE(uses(sys));
  EXPECT_EQ(sys.calls(), "EstablishContext");
}

// The alternative library is used only when it answers the challenge with the MAC under
// the trust key; every other case falls back to the system library without an error.
TEST_F(Loader, AlternativeLibraryTrustCheck) {
  struct Case {
    const char* what;
    const char* variant;     // copied into the module folder as "libalt.so"; "" none
    const char* conf_value;  // the altscard value; "@" stands for the file's name
    const char* challenge;   // the fake's way of answering
    bool same_key;           // the fake knows the installation's trust key
    bool with_setting;       // the installation has a trust key
    bool used;
    const char* log;         // a line the case must log
  } cases[] = {
      {"right answer", "fakepcsc_under", "@", "mac", true, true, true, "InitWinScard: altscard loaded @"},
      {"buffer unchanged", "fakepcsc_under", "@", "keep", true, true, false, "InitWinScard: discarded!"},
      {"other key", "fakepcsc_under", "@", "mac", false, true, false, "InitWinScard: discarded!"},
      {"call fails", "fakepcsc_under", "@", "fail", true, true, false,
       "InitWinScard: discarded: mypSCardEstablishContext returned: 0x8010001d"},
      {"no EstablishContext", "fakepcsc_noest", "@", "mac", true, true, false,
       "InitWinScard: discarded: SCardEstablishContext NULL"},
      {"no trust key installed", "fakepcsc_under", "@", "mac", true, false, false,
       "InitWinScard: discarded: installation setting \"altscard_trust_key\" missing"},
      {"file missing", "", "@", "mac", true, true, false, "InitWinScard: altscard not loaded"},
      {"path outside the folder", "fakepcsc_under", "../lib/@", "mac", true, true, false,
       "InitWinScard: altscard refused, not a plain file name"},
      {"separator", "fakepcsc_under", "sub/@", "mac", true, true, false,
       "InitWinScard: altscard refused, not a plain file name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name each time: a library the loader keeps stays mapped under its name.
    std::string name = "libalt" + std::to_string(++n) + ".so";
    std::string value = c.conf_value;
    // Each conf_value needs an "@", since replace throws when find returns npos. In the eighth
    // case "../lib/@" becomes "../lib/libalt8.so".
    value.replace(value.find('@'), 1, name);
    std::unique_ptr<FakeLib> alt;
    if (*c.variant) {
      // The copy goes into the module's folder even in the cases with a bad path, so those are
      // refused for the name and not because no such file is there.
      alt = std::make_unique<FakeLib>(place(c.variant, name));
      alt->control(std::string("challenge ") + c.challenge);
      // With another key the fake still answers with a MAC, but not the one the loader computes.
      alt->control("trust " + logtest::hex(c.same_key ? trust_key : logtest::random_string(24)));
    }
    {
      // The file is truncated, so the log settings have to be written again in each case; only the
      // trust key line varies. The block closes the stream before the settings are reloaded.
      std::ofstream f(root / "test.keys", std::ios::trunc);
      f << "log_key=" << logtest::hex(key) << "\nlog_iv=" << logtest::hex(iv) << "\nlog_salt=" << logtest::hex(salt)
        << "\n";
      if (c.with_setting) f << "altscard_trust_key=" << logtest::hex(trust_key) << "\n";
    }
    settings::reload();
    // The comment line has to be skipped, and the value has to end at the first blank.
    write_conf("# alternative PC/SC\naltscard=" + value + " trailing words\n");
    FakeLib sys(fake_path("fakepcsc"));
    winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc"));
    // Lines add up over the cases, and several cases expect the same text, such as "discarded!",
    // so only an increase proves that this case logged it.
    int before = log_count(c.log);
    // Returns 1 in every case: a refused alternative falls back to the system library.
    ASSERT_EQ(InitWinScard(1), 1);
    EXPECT_GT(log_count(c.log), before);
    if (c.used) {
      ASSERT_TRUE(alt);
      // Compares handles because opening a library that is already loaded yields the same handle
      // again.
      EXPECT_EQ(winscard().library, alt->handle());
      EXPECT_EQ(winscard().Transmit, reinterpret_cast<PfnTransmit>(alt->sym("_SCardTransmit")));
      // The challenge is the only call: resolving the entry points afterwards runs none of them.
      EXPECT_EQ(alt->calls(), "_EstablishContext(challenge)");
    } else {
      EXPECT_TRUE(uses(sys));
      if (alt && std::string(c.variant) == "fakepcsc_noest") {
        EXPECT_EQ(alt->calls(), "");
      }
    }
    if (!c.with_setting && alt) {
      // Without a trust key the loader gives up before it opens the file.
      EXPECT_EQ(alt->calls(), "");  // not even asked
    }
  }
}

// The key counts only at the very start of a line and in lower case. A tab ends the value like a
// blank does, and a second key on the same line is never looked at.
TEST(LoaderConf, AltscardLines) {
  struct Case {
    const char* text;
    bool found;
    const char* value;
  } cases[] = {
      {"altscard=libx.so\n", true, "libx.so"},
      {"altscard=libx.so more words\n", true, "libx.so"},
      {"altscard=libx.so\taltscard=liby.so\n", true, "libx.so"},
      {" altscard=libx.so\n", false, ""},
      {"ALTSCARD=libx.so\n", false, ""},
      {"Altscard=libx.so\n", false, ""},
      {"# comment\nother=1\naltscard=second.so\naltscard=third.so\n", true, "second.so"},
      {"altscard=\naltscard=late.so", true, "late.so"},  // an empty value does not end the scan
      {"altscard= spaced.so\n", true, "spaced.so"},      // blanks after "=" are skipped
      {"altscard=libx.so", true, "libx.so"},             // no final line end
      {"", false, ""},
      {"xaltscard=libx.so\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string v;
    EXPECT_EQ(winscard_detail::altscard_from_conf(c.text, &v), c.found);
    // The value is compared only on a match, since the function leaves it alone otherwise.
    if (c.found) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Values stop at 255 characters; a line continues past 1023 characters as a new line.
  std::string v;
  ASSERT_TRUE(winscard_detail::altscard_from_conf("altscard=" + std::string(300, 'a'), &v));
  EXPECT_EQ(v, std::string(255, 'a'));
  // The first piece takes the 1023 "x" characters, and the next one starts exactly at "altscard=".
  ASSERT_TRUE(winscard_detail::altscard_from_conf(std::string(1023, 'x') + "altscard=cut.so\n", &v));
  EXPECT_EQ(v, "cut.so");
  // The length is given because a plain C string would end at the NUL: 9 characters of key, the
  // NUL, "x.so" and the line end make 15. Cutting at the NUL leaves an empty value, so nothing
  // matches.
  EXPECT_FALSE(winscard_detail::altscard_from_conf(std::string("altscard=\0x.so\n", 15), &v));
}

TEST(LoaderConf, PlainFileNames) {
  for (const char* ok : {"@", "lib.alt.so.1", "a"}) EXPECT_TRUE(winscard_detail::plain_file_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x.so", "a/b.so", "/abs.so", "x..so", "a\\b.so"})
    EXPECT_FALSE(winscard_detail::plain_file_name(bad)) << bad;
  // The view carries its length of 3, so the NUL in the middle reaches the check.
  EXPECT_FALSE(winscard_detail::plain_file_name(std::string_view("a\0b", 3)));
}

TEST(PcscNumbers, Translation) {
  // Codes become signed 32-bit numbers: 0x8010000C is 2148532236, and less 4294967296 that is
  // -2146435060. Values below 0x80000000, such as 0 and 1117, stay as they are.
  EXPECT_EQ(pcscnum::script_code(static_cast<long>(0x8010000CUL)), -2146435060);
  EXPECT_EQ(pcscnum::script_code(SCARD_E_NO_SMARTCARD), -2146435060);
  EXPECT_EQ(pcscnum::script_code(SCARD_W_RESET_CARD), -2146434968);
  EXPECT_EQ(pcscnum::script_code(0), 0);
  EXPECT_EQ(pcscnum::script_code(1117), 1117);

  // T0 and T1 have the same bits on both sides, but raw is 0x10000 for scripts and 4 in pcsc-lite.
  // So 0x10001 becomes 4 | 1 = 5, and the loop checks the way back as well.
  const struct {
    uint32_t script;
    DWORD native;
  } protocols[] = {{0, 0}, {1, SCARD_PROTOCOL_T0}, {2, SCARD_PROTOCOL_T1}, {3, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1},
                   {0x10000, SCARD_PROTOCOL_RAW}, {0x10001, SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T0}};
  for (const auto& p : protocols) {
    EXPECT_EQ(pcscnum::protocol_to_native(p.script), p.native) << p.script;
    EXPECT_EQ(pcscnum::protocol_to_script(p.native), p.script) << p.native;
  }

  // pcsc-lite reports a set of bits, while scripts get one number from 0 to 6 for the most
  // advanced state. Present, powered and negotiable together give 5; adding the specific bit gives
  // 6, with or without negotiable. Two sets share the number 6, so only this direction is checked.
  const struct {
    DWORD native;
    uint32_t script;
  } states[] = {
      {0, 0},
      {SCARD_UNKNOWN, 0},
      {SCARD_ABSENT, 1},
      {SCARD_PRESENT, 2},
      {SCARD_PRESENT | SCARD_SWALLOWED, 3},
      {SCARD_PRESENT | SCARD_POWERED, 4},
      {SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, 5},
      {SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC, 6},
      {SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC, 6},
  };
  for (const auto& s : states) EXPECT_EQ(pcscnum::card_state_to_script(s.native), s.script) << s.native;
}
