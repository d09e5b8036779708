// Start and stop through the loaded library: CK_C_INITIALIZE_ARGS, double start,
// ".conf" keys and the registry log switch, C_WaitForSlotEvent, C_Finalize with
// waiters, and the PKCS#11 plug-in module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/registry.h"
#include "tests/pkcs11_e2e/loaded_library.h"
#include "runtime/testing/wait.h"

namespace {

using fdtest::LoadedLibrary;
namespace fs = std::filesystem;

// Serves as lock, unlock and destroy alike, since those three callbacks share one signature. It
// excludes nobody, so a test that installs it can only ask which pointers are set, not whether
// locking works.
CK_RV lock_fn(CK_VOID_PTR) { return CKR_OK; }
// Hands out a null mutex, which is enough because lock_fn ignores its argument.
CK_RV create_fn(CK_VOID_PTR_PTR m) {
  *m = nullptr;
  return CKR_OK;
}

class Lifecycle : public LoadedLibrary {};

// Each row is a full start and stop on the same loaded library. The stop matters: a C_Initialize
// on a library still running answers CKR_OK whatever its arguments are, which would hide the row's
// own result.
TEST_F(Lifecycle, InitializeArgumentsTable) {
  load();
  const struct {
    const char* name;
    CK_FLAGS flags;
    bool mutex_fns;
    // Sets LockMutex alone and leaves the other three callbacks null. With flags 0 that is already
    // enough for CKR_CANT_LOCK.
    bool lock_only;
    CK_RV rv;
  } cases[] = {
      {"no locking wanted", 0, false, false, CKR_OK},
      {"own mutexes, no OS locking", 0, false, true, CKR_CANT_LOCK},
      {"OS locking with mutex functions", CKF_OS_LOCKING_OK, true, false, CKR_OK},
      {"OS locking only", CKF_OS_LOCKING_OK, false, false, CKR_OK},
      {"no threads of our own", CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, false, CKR_OK},
      {"no threads, OS locking", CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false, false, CKR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_C_INITIALIZE_ARGS a = {};
    a.flags = c.flags;
    if (c.mutex_fns) {
      a.CreateMutex = create_fn;
      a.DestroyMutex = lock_fn;
      a.UnlockMutex = lock_fn;
    }
    if (c.mutex_fns || c.lock_only) a.LockMutex = lock_fn;
    EXPECT_EQ(f->C_Initialize(&a), c.rv);
    // The stop doubles as a check on the start: after CKR_CANT_LOCK there must be nothing to
    // finalize, so the answer is CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(f->C_Finalize(nullptr), c.rv == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  EXPECT_TRUE(logged("C_Initialize error: CKF_OS_LOCKING_OK not set and pArgs->LockMutex is set: rv=CKR_CANT_LOCK"));
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);  // no argument structure at all
}

// Threads of this process, from the kernel's list.
size_t thread_count() {
  size_t n = 0;
  // The iterator leaves out the dot entries, so a process with one thread counts 1.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Lifecycle, HostThatForbidsThreadsGetsNone) {
  write_conf("waitslotevent=true\n");
  load();
  // Counted after load(), so a thread started by loading the library is part of the baseline and
  // only those started from C_Initialize on would show.
  const size_t before = thread_count();
  CK_C_INITIALIZE_ARGS a = {};
  a.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(f->C_Initialize(&a), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Set while the library is already running and before the blocking call. Without an event, flags
  // 0 would keep this thread waiting, and no other thread here would end the wait.
  setenv("STUB_SLOT_EVENT", "2", 1);
  EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);  // polled in this thread
  EXPECT_EQ(slot, 2u);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_OK);
  // Compared before C_Finalize, because a thread that the stop ends would no longer be in the
  // list.
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(logged("C_Initialize: CKF_LIBRARY_CANT_CREATE_OS_THREADS is set: no thread is needed"));
}

TEST_F(Lifecycle, SecondInitializeAnswersOkAndOneFinalizeStops) {
  load();
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(logged("EXIT: 0x190 (CKR_CRYPTOKI_NOT_INITIALIZED)"));
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // The same arguments, flags 0 with LockMutex set, give CKR_CANT_LOCK on a stopped library in the
  // table above.
  CK_C_INITIALIZE_ARGS bad = {};
  bad.LockMutex = lock_fn;
  EXPECT_EQ(f->C_Initialize(&bad), CKR_OK);  // the argument checks run only on the way in
  EXPECT_TRUE(logged("EXIT: 0x0 (suppressed CKR_CRYPTOKI_ALREADY_INITIALIZED)"));
  // Starts are not counted: two successful C_Initialize calls are undone by one C_Finalize, and
  // the next C_Finalize finds nothing to stop.
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);  // and starts again
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_OK);
}

TEST_F(Lifecycle, FailingScriptStartLeavesNoState) {
  load();
  // 48 is 0x30, CKR_DEVICE_ERROR: the script's own return value has to reach the caller unchanged.
  setenv("STUB_INIT_RV", "48", 1);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The retry uses the same loaded library, so it shows that a failed start neither blocks a later
  // one nor counts as a start.
  unsetenv("STUB_INIT_RV");
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Lifecycle, StateCreationFailureIsGeneralError) {
  // Replaces the stub engine path that SetUp put in the environment with a file that does not
  // exist, so the start fails before any script can answer.
  setenv("P11_MAINLUA", (root / "missing.lua").c_str(), 1);
  load();
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Lifecycle, WaitForSlotEventTable) {
  load();
  CK_SLOT_ID slot = 0;
  // Asked before any start and with no ".conf" present: the missing start is reported ahead of the
  // missing switch, which would give CKR_FUNCTION_NOT_SUPPORTED.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  const struct {
    const char* name;
    const char* conf;
    // Value for STUB_SLOT_EVENT; nullptr removes the variable, so that an event from an earlier
    // row does not carry over.
    const char* event;
    bool with_slot;
    CK_RV rv;
    // Expected content of the slot variable, which is reset to 0 before each call. A row that
    // fails must leave it at 0, as "-5" does with CKR_GENERAL_ERROR.
    CK_SLOT_ID slot;
  } cases[] = {
      {"switch off", "", nullptr, true, CKR_FUNCTION_NOT_SUPPORTED, 0},
      {"yes is not true", "waitslotevent=yes\n", nullptr, true, CKR_FUNCTION_NOT_SUPPORTED, 0},
      {"no event", "waitslotevent=true\n", nullptr, true, CKR_NO_EVENT, 0},
      {"after a byte-order mark", "\xEF\xBB\xBFwaitslotevent=true\n", nullptr, true, CKR_NO_EVENT, 0},
      {"event on slot 4", "waitslotevent=true\n", "4", true, CKR_OK, 4},
      {"no slot pointer", "waitslotevent=true\n", nullptr, false, CKR_ARGUMENTS_BAD, 0},
      {"slot the conversion refuses", "waitslotevent=true\n", "-5", true, CKR_GENERAL_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the whole file for each row; an empty text gives an empty file, not a missing one.
    // The library stays loaded, so the row takes effect through the C_Initialize that follows.
    write_conf(c.conf);
    if (c.event)
      setenv("STUB_SLOT_EVENT", c.event, 1);
    else
      unsetenv("STUB_SLOT_EVENT");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    slot = 0;
    // CKF_DONT_BLOCK keeps the rows without an event from hanging the test.
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, c.with_slot ? &slot : nullptr, nullptr), c.rv);
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
  // The log covers the whole loop, so these two lines show that some row took each path, not which
  // one.
  EXPECT_TRUE(logged("C_WaitForSlotEvent(): not enabled!"));
  EXPECT_TRUE(logged("C_WaitForSlotEvent() EXITED: 0 still in queue"));
}

// A FIFO where the ".conf" belongs is refused at once: C_Initialize goes on without
// it instead of waiting for a writer.
TEST_F(Lifecycle, AFifoAsConfigurationIsRefusedWithoutWaiting) {
  const std::string conf = lib.string() + ".conf";
  // A plain open for reading on a FIFO without a writer blocks, which is the hang this test looks
  // for.
  ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
  load();
  // Runs on its own thread so that this one can give up after five seconds.
  auto started = std::async(std::launch::async, [&] { return f->C_Initialize(nullptr); });
  if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A writer end that comes and goes lets the blocked reader open and reach the end.
    int unblock = open(conf.c_str(), O_RDWR | O_NONBLOCK);
    // Leaves the reader time to get through its open while a writer end exists; the close then
    // gives it end of file. It has to be released before FAIL returns, because the destructor of a
    // std::async future waits for its call as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(unblock);
    started.wait();
    FAIL() << "C_Initialize waited on the FIFO";
  }
  EXPECT_EQ(started.get(), CKR_OK);
  EXPECT_TRUE(logged("not a regular file"));
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(Lifecycle, FinalizeWaitsForABlockedWaiterWhichAnswersNotInitialized) {
  write_conf("waitslotevent=true\n");
  load();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // A start value that differs from the expected answer, so a waiter that stored nothing is
  // noticed.
  std::atomic<CK_RV> waiter_rv{0xFFFF};
  std::thread waiter([&] {
    CK_SLOT_ID slot = 0;
    waiter_rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  // Calls run between the waiter's polls.
  EXPECT_TRUE(testwait::until([&] { return logged("C_WaitForSlotEvent() ENTERED: 1 now in queue"); }));
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_OK);
  // Runs only after the log has shown the waiter in the queue. A stop that came first would make
  // the late waiter answer not initialized without any waiting, and the "in queue 1" line below
  // would be missing.
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waiter_rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(logged("C_Finalize: WAITING for all slot events threads exit: in queue 1"));
  EXPECT_TRUE(logged("C_WaitForSlotEvent() EXITED: 0 still in queue"));
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);  // the lock works again after the wait
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_OK);
}

TEST_F(Lifecycle, MultiThreadedSwitchPublishesTheLockSlot) {
  load();
  CK_ULONG id = 0;
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // The stub engine reports its lock number through the object size, which makes C_GetObjectSize
  // the probe here.
  ASSERT_EQ(f->C_GetObjectSize(1, 0, &id), CKR_OK);
  EXPECT_EQ(id, 4242u);  // no global_lock_id without the switch
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // Written between stop and start, since the switch is picked up by C_Initialize.
  write_conf("mt=Enabled\n");
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_GetObjectSize(1, 0, &id), CKR_OK);
  // id still holds 4242 from the first half, so a call that wrote nothing fails here too.
  EXPECT_LT(id, 10u);
  EXPECT_TRUE(logged("C_Initialize: experimental mt"));
}

// ---- the log switches: each case in a process of its own (the switch is process-wide)

struct LogCase {
  const char* name;
  const char* conf;  // nullptr: no file
  int registry;      // -1: no registry value
  bool logging_on;
};

class LogSwitch : public LoadedLibrary, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogSwitch, DecidesWhetherLaterLinesAreWritten) {
  const LogCase& c = GetParam();
  if (c.conf) write_conf(c.conf);
  if (c.registry >= 0) {
    // The folder for the hive lies under the registry root that SetUp exported, and is made before
    // the value is written into it.
    fs::create_directories(root / "registry" / "HKLM");
    ASSERT_TRUE(reg::set_dword(reg::HKLM, "SOFTWARE\\Velmor\\log", "libtavop11", static_cast<uint32_t>(c.registry)));
  }
  load();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_OBJECT_HANDLE h;
  // Any call that logs a known line after the start would do; this one answers the same with
  // logging on or off.
  EXPECT_EQ(f->C_CopyObject(1, 1, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
  // Compares both ways: the line must be absent when logging is off, not merely present when it is
  // on.
  EXPECT_EQ(logged("NOT IMPLEMENTED: \"C_CopyObject\""), c.logging_on);
}

// The rows fix the reading rules: the key starts in the first column, "false" is matched by case
// and ends at a blank, and a registry value beats the file but counts only when a file exists. The
// names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Conf, LogSwitch,
    ::testing::Values(LogCase{"NoFile", nullptr, -1, true}, LogCase{"False", "logging=false\n", -1, false},
                      LogCase{"CapitalFalseStaysOn", "logging=False\n", -1, true},
                      LogCase{"LeadingBlankIgnored", " logging=false\n", -1, true},
                      LogCase{"FirstWordOnly", "logging=false trailing words\n", -1, false},
                      LogCase{"OtherKeyFirst", "mt=no\r\nlogging=false\r\n", -1, false},
                      LogCase{"RegistryZeroWins", "logging=true\n", 0, false},
                      LogCase{"RegistryOneWins", "logging=false\n", 1, true},
                      LogCase{"RegistryNeedsTheFile", nullptr, 0, true}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

// ---- the PKCS#11 plug-in module ------------------------------------------------------

class Plugin : public LoadedLibrary {
 protected:
  // The base SetUp comes first because it makes the folder into which the plug-in is copied,
  // beside the library.
  void SetUp() override {
    LoadedLibrary::SetUp();
    fs::copy_file(TAVO_TEST_PLUGIN, dir / "tavotestplg.so");
    // Held by the test too, so its counters outlive the library's unloading.
    plugin = plat::dl_open((dir / "tavotestplg.so").c_str());
    ASSERT_NE(plugin, nullptr) << plat::dl_error();
    // Opening the same file twice gives one loaded module, so these are the counters that the
    // library's calls raise.
    counter = reinterpret_cast<int (*)(const char*)>(plat::dl_sym(plugin, "plugin_counter"));
    ASSERT_NE(counter, nullptr);
  }
  // Folds count and error into one number: 3 slots give 3, while CKR_CRYPTOKI_NOT_INITIALIZED
  // (0x190, 400) gives 1400.
  CK_ULONG slot_count() {
    CK_ULONG n = 0;
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &n);
    return rv == CKR_OK ? n : 1000 + rv;
  }
  void* plugin = nullptr;
  int (*counter)(const char*) = nullptr;
};

TEST_F(Plugin, TakesOverTheCallsItSetsAndHandsTheRestToTheLibrary) {
  write_conf("plugin=tavotestplg.so\n");
  load();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(counter("p_init"), 1);
  EXPECT_EQ(counter("internal_list_ok"), 1);  // P_Init got the internal list
  EXPECT_EQ(counter("initialize"), 1);
  EXPECT_TRUE(logged("C_Initialize: szPluginPath:"));

  CK_SLOT_ID slots[2] = {};
  // Room for two slots on entry, the number found on return. One slot numbered 77 is the plug-in's
  // answer; the stub engine would report three.
  CK_ULONG n = 2;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 77u);
  CK_BYTE r[4] = {};
  EXPECT_EQ(f->C_GenerateRandom(1, r, 4), CKR_OK);
  // The last byte shows that the full length was passed on and filled.
  EXPECT_EQ(r[3], 0xAB);
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_OK);  // unset entry: the library's worker
  EXPECT_EQ(info.slotID, 1u);

  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(counter("finalize"), 1);
  EXPECT_EQ(slot_count(), 1000 + CKR_CRYPTOKI_NOT_INITIALIZED);  // forgotten, and the state went with it
  EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Plugin, FailingStartIsReturnedAndThePluginForgotten) {
  write_conf("plugin=tavotestplg.so\n");
  setenv("TAVO_TEST_PLUGIN_MODE", "fail", 1);
  load();
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  // 1400 rather than the stub engine's 3: a plug-in that fails to start is not replaced by the
  // library's own engine.
  EXPECT_EQ(slot_count(), 1000 + CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Plugin, WithoutAUsableStartTheOwnEngineRuns) {
  const struct {
    const char* name;
    const char* mode;
    const char* conf;
    // A running total, because the test keeps the plug-in loaded across rows. It rises to 1 and 2
    // in the first two rows and stays at 2 in the last three, where P_Init is not reached.
    int p_init;
  } cases[] = {
      {"no C_Initialize", "noinit", "plugin=tavotestplg.so\n", 1},
      {"no list", "nolist", "plugin=tavotestplg.so\n", 2},
      {"not a plain file name", nullptr, "plugin=../lib/tavotestplg.so\n", 2},
      {"this library itself", nullptr, "plugin=libtavop11.so\n", 2},
      {"missing file", nullptr, "plugin=absent.so\n", 2},
  };
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last three rows run with the mode cleared, so what keeps the plug-in out there is the
    // configured name.
    if (c.mode)
      setenv("TAVO_TEST_PLUGIN_MODE", c.mode, 1);
    else
      unsetenv("TAVO_TEST_PLUGIN_MODE");
    write_conf(c.conf);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slot_count(), 3u);  // the stub engine's answer, not the plug-in's
    EXPECT_EQ(counter("p_init"), c.p_init);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
  // Over all rows together, the plug-in's own C_Initialize was not called once.
  EXPECT_EQ(counter("initialize"), 0);
}

}  // namespace
