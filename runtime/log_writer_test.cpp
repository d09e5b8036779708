#include <sys/wait.h>

#include <map>
#include <random>
#include <thread>

#include "runtime/log_internal.h"
#include "runtime/testing/log_test_util.h"

using namespace logtest;

namespace {

// The header block as written, with the one line that depends on the second masked.
std::string mask_date(std::string block) {
  return std::regex_replace(block, std::regex(R"(Date: [0-9 .-]+\n)"), "Date: *\n");
}

}  // namespace

class ThreadedLines : public LogFixture {
 protected:
  void write_and_check(bool plain);
};

// Many threads, random line lengths, every line reopening the file, script lines
// deferred to another thread's write: one CFB-64 pass over everything after the header
// must give the whole text, lines intact and each thread's lines in order.
TEST_F(ThreadedLines, DecipherInOnePass) { write_and_check(false); }

// The plain-text writers take the same lock: lines never interleave.
TEST_F(ThreadedLines, PlainTextLinesStayWhole) {
  setenv("USE_CLEARTEXT_LOG", code.c_str(), 1);
  log_reset_for_tests();
  write_and_check(true);
}

void ThreadedLines::write_and_check(bool plain) {
  constexpr int kThreads = 6, kLines = 120;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (int i = 0; i < kLines; ++i) {
        size_t len = rng() % 700;
        if (i % 17 == 0) len += 2000;
        std::string payload(len, static_cast<char>('a' + (t + i) % 26));
        std::string text = "t" + std::to_string(t) + " i" + std::to_string(i) + " " + payload;
        switch (i % 4) {
          case 0: log_line(text.c_str()); break;
          case 1: log_printf("t%d i%d %s", t, i, payload); break;
          case 2: cardmod_log("t%d i%d %s\n", t, i, payload.c_str()); break;
          default: logint::defer_line(text); break;
        }
      }
    });
  for (auto& th : threads) th.join();
  log_open();  // an empty line: writes what is still deferred
  log_close();

  std::string file = the_file();
  ASSERT_GT(file.size(), 16u);
  EXPECT_EQ(file.substr(0, 8), "Salted__");
  EXPECT_EQ(file.substr(8, 8), salt);

  std::string text = plain ? file.substr(16) : openssl_decipher(key, iv, file.substr(16));
  const std::string init = "Log file initialized...";
  ASSERT_EQ(text.substr(0, init.size()), init);
  size_t first_line = text.find("\n[");
  ASSERT_NE(first_line, std::string::npos);
  std::string block = text.substr(init.size(), first_line + 1 - init.size());
  EXPECT_EQ(mask_date(block), mask_date(log_header_block()));
  EXPECT_EQ(block.rfind("Process: '" + plat::exe_path() + "' id=", 0), 0u) << block;

  std::map<int, int> next;  // thread -> next line number expected
  size_t count = 0;
  for (const auto& line : split_lines(text.substr(first_line + 1))) {
    std::string rest;
    ASSERT_TRUE(strip_prefix(line, &rest)) << line.substr(0, 80);
    int t, i;
    ASSERT_EQ(std::sscanf(rest.c_str(), "t%d i%d", &t, &i), 2) << rest.substr(0, 80);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    std::string payload = rest.substr(rest.find(' ', rest.find(' ') + 1) + 1);
    if (i % 4 == 1) {  // log_printf quotes its text
      ASSERT_GE(payload.size(), 2u);
      EXPECT_EQ(payload.front(), '"');
      EXPECT_EQ(payload.back(), '"');
      payload = payload.substr(1, payload.size() - 2);
    }
    EXPECT_EQ(payload.find_first_not_of(static_cast<char>('a' + (t + i) % 26)), std::string::npos)
        << "interleaved line of thread " << t;
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// A new process state (in-memory cipher forgotten) picks the stream up from the
// file alone, also in the middle of an 8-byte block.
TEST_F(LogFixture, CipherResumesFromTheFileAlone) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const auto& f : log_files(root)) fs::remove(f);
    log_reset_for_tests();
    log_line("first");
    std::string f = the_file();
    if ((f.size() - 16) % 8 == 0) log_line("x");  // leave an unfinished block
    ASSERT_NE((the_file().size() - 16) % 8, 0u);
    log_reset_for_tests();
    log_line("second");
    if (log_files(root / "zelog").size() == 1) break;  // same second: same file name
  }
  auto lines = written_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "second");
}

// The same lines written with the file kept open and with the file opened, checked
// and closed for each line (the writer before it kept the file) give the same bytes;
// both are one CFB-64 stream of the text from the IV.
TEST_F(LogFixture, KeptFileWritesTheBytesOfOneOpeningPerLine) {
  // Lines through the writer's own interface (the formatters add a time): pieces of
  // every size, long ones across the write size, lines opened inside lines, empty ones.
  auto lines = [] {
    std::mt19937 rng(4711);
    for (int i = 0; i < 300; ++i) {
      log_open();
      for (int piece = rng() % 4; piece >= 0; --piece) {
        std::string text(rng() % (i % 50 == 0 ? 70000 : 90), static_cast<char>('A' + i % 26));
        if (piece == 1) {
          log_open();
          log_write(text.data(), static_cast<ptrdiff_t>(text.size()));
          log_close();
        } else {
          log_write(text.c_str(), -1);
        }
      }
      log_write("\n", 1);
      log_close();
    }
    log_flush();
  };
  log_line("opens the file");
  auto files = log_files(root / "zelog");
  ASSERT_EQ(files.size(), 1u);
  const std::string start = read_all(files[0]);
  std::string old_bytes, new_bytes;
  for (bool reopen : {true, false}) {
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << start;  // same inode, another size
    log_reopen_each_line_for_tests(reopen);
    lines();
    (reopen ? old_bytes : new_bytes) = read_all(files[0]);
  }
  EXPECT_GT(new_bytes.size(), start.size() + 100000);
  EXPECT_TRUE(old_bytes == new_bytes) << "files differ from byte "
                                      << std::mismatch(old_bytes.begin(), old_bytes.end(), new_bytes.begin(),
                                                       new_bytes.end()).first - old_bytes.begin();
  // Enciphering the deciphered text again in one pass gives the file back.
  std::string text = openssl_decipher(key, iv, new_bytes.substr(16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string again(text.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cfb64(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(again.data()), &n,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(new_bytes.substr(16) == again);
  EXPECT_NE(text.find("] opens the file\n"), std::string::npos);
}

// The kept file removed between two lines: the next line starts a new file, with
// its header, as when each line opened the file by its name.
TEST_F(LogFixture, RemovedFileIsStartedAgain) {
  log_line("first");
  auto files = log_files(root / "zelog");
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  log_line("second");
  std::string text = deciphered();
  EXPECT_EQ(text.rfind("Log file initialized...Process: '", 0), 0u);
  EXPECT_EQ(written_lines(), std::vector<std::string>{"second"});
}

// Several processes writing one log at once (children forked after the set-up share
// its file name, and the parent keeps the file open meanwhile), each writing what
// waits at its own flushes: one pass deciphers the whole file and every line is whole,
// each process's lines in order.
TEST_F(LogFixture, ProcessesSharingTheFileKeepItWhole) {
  constexpr int kProcs = 5, kLines = 150;
  log_line("parent before");
  log_flush();
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mt19937 rng(static_cast<unsigned>(p) + 11);
      for (int i = 0; i < kLines; ++i) {
        std::string payload(rng() % 300 + (i % 40 == 0 ? 5000 : 0), static_cast<char>('a' + p));
        std::string text = "p" + std::to_string(p) + " i" + std::to_string(i) + " " + payload;
        if (i % 3 && i + 1 < kLines) {
          logint::defer_line(text);
        } else {
          log_line(text.c_str());
          log_flush();  // as a front does at the end of a call
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < kLines; ++i) {
    std::string text = "p9 i" + std::to_string(i) + " " + std::string(i % 70, 'z');
    if (i % 2) {
      logint::defer_line(text);
    } else {
      log_line(text.c_str());
      log_flush();
    }
  }
  for (pid_t k : kids) {
    int ws = 0;
    ASSERT_EQ(waitpid(k, &ws, 0), k);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  }
  log_line("parent after");
  auto lines = written_lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>((kProcs + 1) * kLines + 2));
  EXPECT_EQ(lines.front(), "parent before");
  EXPECT_EQ(lines.back(), "parent after");
  std::map<int, int> next;
  for (size_t n = 1; n + 1 < lines.size(); ++n) {
    int p, i;
    ASSERT_EQ(std::sscanf(lines[n].c_str(), "p%d i%d", &p, &i), 2) << lines[n].substr(0, 80);
    EXPECT_EQ(i, next[p]) << "process " << p;
    next[p] = i + 1;
    std::string payload = lines[n].substr(lines[n].find(' ', lines[n].find(' ') + 1) + 1);
    char c = p == 9 ? 'z' : static_cast<char>('a' + p);
    EXPECT_EQ(payload.find_first_not_of(c), std::string::npos) << "broken line of process " << p;
  }
}

// Lines, native and script ones alike, wait in memory until a flush, switching off or
// the process's exit; a forked child never writes its parent's.
TEST_F(LogFixture, LinesWaitForAFlushAndKeepTheirOrder) {
  log_line("first");
  log_flush();
  logint::defer_line("a");
  log_printf("b");
  {
    LogLines group;
    log_line("c");
    logint::defer_line("d");
  }
  EXPECT_EQ(lines_in_file(), std::vector<std::string>{"first"});
  EXPECT_TRUE(log_can_write());  // asking writes nothing either
  EXPECT_EQ(lines_in_file(), std::vector<std::string>{"first"});
  std::thread([] { log_flush(); }).join();  // any thread's flush writes every thread's lines
  EXPECT_EQ(lines_in_file(), (std::vector<std::string>{"first", "a", "b", "c", "d"}));

  logint::defer_line("parent's");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    log_line("child's");
    std::exit(0);  // not _exit: the exit writes the waiting line
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  logint::defer_line("before off");
  EXPECT_EQ(set_log_enabled(0), 1);
  logint::defer_line("while off");
  log_line("while off too");
  EXPECT_EQ(set_log_enabled(1), 0);
  log_line("last");
  EXPECT_EQ(written_lines(), (std::vector<std::string>{"first", "a", "b", "c", "d", "child's", "parent's",
                                                       "before off", "last"}));
}

// A script line inside a line the thread holds is part of that line; lines past the
// waiting limit are written without a flush.
TEST_F(LogFixture, WaitingLinesJoinAHeldLineAndHaveALimit) {
  log_open();
  log_write("held ", -1);
  logint::defer_line("inner");
  log_write("tail\n", -1);
  log_close();
  std::string text = deciphered();
  EXPECT_NE(text.find("held ["), std::string::npos);
  EXPECT_NE(text.find("] inner\ntail\n"), std::string::npos) << text;
  const std::string x(60, 'x');
  for (int i = 0; i < 400; ++i) {
    if (i % 2)
      log_line(x.c_str());
    else
      logint::defer_line(x);
  }
  size_t written = 0;
  for (const auto& line : lines_in_file())
    if (line.find(std::string(60, 'x')) != std::string::npos) ++written;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 400u);
}

TEST_F(LogFixture, FileNameAndBaseFolderOrder) {
  struct Case {
    std::vector<std::string> folders;  // relative to root, each gets a zelog inside
    std::string expect;                // folder that must receive the file
  } cases[] = {
      {{"Low", "local", "", "tmpdir", "home/.cache"}, "Low"},
      {{"local", "", "tmpdir", "home/.cache"}, "local"},
      {{"", "tmpdir", "home/.cache"}, ""},
      {{"tmpdir", "home/.cache"}, "tmpdir"},
      {{"home/.cache"}, "home/.cache"},
  };
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  setenv("TMPDIR", (root / "tmpdir").c_str(), 1);
  for (const auto& c : cases) {
    for (const char* d : {"Low", "local", "", "tmpdir", "home/.cache"}) fs::remove_all(root / d / "zelog");
    for (const auto& d : c.folders) fs::create_directories(root / d / "zelog");
    log_reset_for_tests();
    log_line("here");
    auto files = log_files(root);
    ASSERT_EQ(files.size(), 1u) << c.expect;
    EXPECT_EQ(files[0].parent_path(), (root / c.expect / "zelog").lexically_normal()) << c.expect;
    std::regex name(R"(log_writer_test\.\d\d_\d\d-\d\d_\d\d_\d\d\.pid)" + std::string([] {
                      char b[16];
                      std::snprintf(b, sizeof b, "%08X", plat::process_id());
                      return std::string(b);
                    }()) + R"(\.log\.bin)");
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  }
}

TEST(LogModuleName, FolderAndExtensionAreDropped) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libtavop11.so", "libtavop11"},
      {"/opt/t/libtavop11.so.1.0", "libtavop11"},
      {"/usr/bin/pkcs11-tool", "pkcs11-tool"},
      {"/usr/bin/my.socket", "my.socket"},
      {"", "velmor"},
      {"/usr/lib/", "velmor"},
  };
  for (const auto& c : cases) EXPECT_EQ(logint::module_name_of(c.path), c.name) << c.path;
}

// Every way the log can be unavailable leaves nothing on disk and says so.
TEST_F(LogFixture, NothingIsWrittenWhenTheLogIsUnavailable) {
  fs::create_directories(root / "elsewhere");
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"no zelog folder", [&] { fs::remove_all(root / "zelog"); }},
      {"zelog is a link",
       [&] {
         fs::remove_all(root / "zelog");
         fs::create_directory_symlink(root / "elsewhere", root / "zelog");
       }},
      {"disabled", [&] { EXPECT_EQ(set_log_enabled(0), 1); }},
      {"no key", [&] { write_keys(true, false); }},
      {"zelog of another user",
       [&] {
         if (geteuid() != 0) return;
         ASSERT_EQ(chown((root / "zelog").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "zelog of another user" && geteuid() != 0) continue;  // needs root
    std::error_code ec;
    fs::remove(root / "zelog", ec);
    fs::remove_all(root / "zelog", ec);
    fs::create_directories(root / "zelog");
    write_keys(true);
    log_reset_for_tests();
    c.prepare();
    EXPECT_FALSE(log_can_write()) << c.what;
    log_line("dropped");
    log_printf("dropped %d", 1);
    cardmod_log("dropped\n");
    cardmod_log_hex("ab", 2);
    certstore_log("dropped");
    log_open();
    log_write("dropped", -1);
    log_close();
    EXPECT_TRUE(log_files(root).empty()) << c.what;
  }
  // Switched back on, the same process logs again.
  log_reset_for_tests();
  fs::remove(root / "zelog");
  fs::create_directories(root / "zelog");
  EXPECT_EQ(set_log_enabled(0), 1);
  EXPECT_EQ(set_log_enabled(1), 0);
  EXPECT_TRUE(log_can_write());
}

// A line opened while logging was off took no lock; closing it after logging was
// switched on must not release a lock it never took.
TEST_F(LogFixture, SwitchingOnInsideALineKeepsTheLockBalanced) {
  set_log_enabled(0);
  log_open();
  set_log_enabled(1);
  log_close();
  std::thread other([] { log_line("from another thread"); });
  other.join();
  EXPECT_EQ(written_lines(), std::vector<std::string>{"from another thread"});
}

TEST_F(LogFixture, PlainTextOnlyWithTheConfiguredCode) {
  struct Case {
    const char* what;
    bool configure_code;
    std::string env;  // "-" leaves USE_CLEARTEXT_LOG unset
    bool plain;
  } cases[] = {
      {"right code", true, code, true},
      {"wrong code", true, "00000000" == code ? "11111111" : "00000000", false},
      {"code as prefix", true, code + "0", false},
      {"unset", true, "-", false},
      {"no code configured, empty switch", false, "", false},
  };
  for (const auto& c : cases) {
    for (const auto& f : log_files(root)) fs::remove(f);
    write_keys(c.configure_code);
    if (c.env == "-")
      unsetenv("USE_CLEARTEXT_LOG");
    else
      setenv("USE_CLEARTEXT_LOG", c.env.c_str(), 1);
    log_reset_for_tests();
    log_line("line one");
    log_printf("n=%d", 5);
    std::string f = the_file();
    ASSERT_GT(f.size(), 16u) << c.what;
    EXPECT_EQ(f.substr(0, 16), "Salted__" + salt) << c.what;
    std::string body = f.substr(16);
    std::string text = c.plain ? body : openssl_decipher(key, iv, body);
    EXPECT_EQ(body.rfind("Log file initialized...", 0) == 0, c.plain) << c.what;
    EXPECT_EQ(text.rfind("Log file initialized...Process: '", 0), 0u) << c.what;
    EXPECT_NE(text.find("] line one\n["), std::string::npos) << c.what;
    EXPECT_NE(text.find("] n=5\n"), std::string::npos) << c.what;
    // The plain-text appender never puts clear bytes into an enciphered file.
    log_append_cleartext("raw\n");
    EXPECT_EQ(the_file().find("raw\n") != std::string::npos, c.plain) << c.what;
  }
}

TEST_F(LogFixture, HeaderPathsAreCutAndBannerHasSixLines) {
  fs::path deep = root;
  while (deep.string().size() < 400) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  fs::current_path(deep);
  std::string cut = deep.string().substr(0, logint::kMaxPath);
  std::string block = log_header_block();
  EXPECT_NE(block.find("Current Folder: '" + cut + "'\n"), std::string::npos) << block;
  EXPECT_NE(block.find("\nOS Version: ver:"), std::string::npos) << block;

  std::string banner = GetProcessBanner();
  auto lines = split_lines(banner);
  ASSERT_EQ(lines.size(), 6u) << banner;
  EXPECT_EQ(lines[0].rfind("Process: '", 0), 0u);
  // Linked statically, this test is both host program and module: the build's version.
  EXPECT_EQ(lines[1], "Version: " + std::string([] {
                        char b[32];
                        std::snprintf(b, sizeof b, "%04d.%04d.%04d.%04d", TAVO_VERSION_MAJOR, TAVO_VERSION_MINOR,
                                      TAVO_VERSION_PATCH, TAVO_VERSION_TWEAK);
                        return std::string(b);
                      }()));
  EXPECT_EQ(lines[3], lines[1]);
  EXPECT_EQ(lines[2].rfind("Module: '", 0), 0u);
  EXPECT_EQ(lines[4], "Current Folder: '" + cut + "'");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(Date: \d\d-\d\d \d\d\.\d\d\.\d\d)"))) << lines[5];

  uint16_t v[4] = {1, 1, 1, 1};
  EXPECT_EQ(GetFileVersion((root / "missing").c_str(), v), 0);
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
  EXPECT_EQ(GetFileVersion(plat::exe_path().c_str(), v), 1);
  char out[16];
  size_t size = sizeof out;
  ASSERT_TRUE(get_version_string(plat::exe_path().c_str(), "ProductName", out, &size));
  EXPECT_EQ(std::string(out), "tavop11");
  EXPECT_EQ(size, 7u);
  size = 7;  // no room for the NUL
  EXPECT_FALSE(get_version_string(plat::exe_path().c_str(), "ProductName", out, &size));
  EXPECT_EQ(size, 7u);
  size = sizeof out;
  EXPECT_FALSE(get_version_string(plat::exe_path().c_str(), "Comments", out, &size));
}
