// Cost of one log line as the card flows write them (about 60 bytes): enciphered and
// in plain text, through log_printf and log_line, and lines that share one write.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/log_internal.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

// A private TEMP with a zelog folder and fresh log settings; removed at the end.
class LogFolder {
 public:
  explicit LogFolder(bool plain) {
    static const fs::path base = fs::temp_directory_path();  // before TEMP points here
    root_ = base / ("logbench-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "zelog");
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    fs::path keys = root_ / "test.keys";
    {
      std::ofstream f(keys);
      f << "log_key=" << std::string(48, '3') << "\nlog_iv=0011223344556677\nlog_salt=8899aabbccddeeff\n"
        << "log_cleartext_code=12345678\n";
    }
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    setenv("TAVO_KEYS_FILE", keys.c_str(), 1);
    setenv("TEMP", root_.c_str(), 1);
    if (plain)
      setenv("USE_CLEARTEXT_LOG", "12345678", 1);
    else
      unsetenv("USE_CLEARTEXT_LOG");
    settings::reload();
    log_reset_for_tests();
  }
  ~LogFolder() {
    log_reset_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

// A line like the PC/SC trace's: prefix, a name, a handle, a status.
void BM_LogPrintf(benchmark::State& state) {
  LogFolder folder(state.range(0) != 0);
  for (auto _ : state) log_printf("SCardTransmit(%x)==%x, \t- pcbRecvLength==%d", 0x21e7fede, 0, 102);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf)->ArgName("plain")->Arg(0)->Arg(1);

void BM_LogLine(benchmark::State& state) {
  LogFolder folder(state.range(0) != 0);
  const std::string text = "utility.cache_read(): FOUND " + std::string(30, 'x');
  for (auto _ : state) log_line(text.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->ArgName("plain")->Arg(0)->Arg(1);

// Eight lines inside one held line (as a caller that keeps the line open).
void BM_LogHeldLines(benchmark::State& state) {
  LogFolder folder(false);
  for (auto _ : state) {
    log_open();
    for (int i = 0; i < 8; ++i) log_printf(">>>[%x]==>%x,\"%s\",%d", i, 0x102, "<NULL>", 4);
    log_close();
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_LogHeldLines);

// A template dump as a script writes it: eight script lines, then the call's line.
void BM_ScriptLinesThenALine(benchmark::State& state) {
  LogFolder folder(false);
  const std::string text = ">>>[0x00000001]==>0x00000101,\"<NULL>\",21";
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) logint::defer_line(text);
    log_printf("OK: p11_call_global_fn(%s, %d, %d) -- SUCCESS!", "GetAttributeValue", 3, 1);
  }
  state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_ScriptLinesThenALine);

}  // namespace

BENCHMARK_MAIN();
