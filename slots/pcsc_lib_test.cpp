#include <atomic>
#include <chrono>
#include <future>
#include <lua.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "pkcs11/bridge.h"
#include "runtime/lock_table.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"
#include "runtime/testing/wait.h"
#include "slots/pcsc_lib.h"
#include "slots/pcsc_test_util.h"

using namespace pcsctest;
using namespace std::chrono_literals;

namespace {

// Results of a chunk as text joined by "|"; a raised error as "error: <message>".
std::string run_on(lua_State* L, const std::string& code) { return luatest::joined(luatest::results(L, code)); }

class PcscLib : public PcscFixture {
 protected:
  void SetUp() override {
    PcscFixture::SetUp();
    fake.open(fake_path("fakepcsc"));
    winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc"));
    pcsc_set_poll_interval_for_tests(1);
    L = luatest::new_state({{nullptr, luaopen_pcsc}});
    run(luatest::kHex);  // helper for the chunks: bytes as upper-case hex
  }
  void TearDown() override {
    if (L) lua_close(L);
    pcsc_set_poll_interval_for_tests(500);
    PcscFixture::TearDown();
  }
  std::string run(const std::string& code) { return run_on(L, code); }
  // A context `ctx` and a card `h` on the fake's reader; the calls so far forgotten.
  void connect(const std::string& protocols = "") {
    ASSERT_EQ(run("ctx = pcsc.establishcontext() h = ctx:connect('Fake Reader 0', pcsc.SHARE_SHARED" +
                  (protocols.empty() ? std::string() : ", " + protocols) + ") return tostring(h ~= nil)"),
              "true");
    fake.control("clear");
  }

  FakeLib fake;
  lua_State* L = nullptr;
};

}  // namespace

TEST_F(PcscLib, ContextResultsAndArgumentErrors) {
  EXPECT_EQ(run("ctx = pcsc.establishcontext() return tostring(ctx)"), "SCARDCONTEXT(0x00001001)");
  fake.control("fail EstablishContext 0x8010001D 1");
  EXPECT_EQ(run("return pcsc.establishcontext(pcsc.SCOPE_SYSTEM)"), "nil|-2146435043");
  const struct {
    const char* code;
    const char* error;
  } bad[] = {
      {"return ctx.listreaders({})", "bad SCARDCONTEXT"},
      {"return ctx.listreaders(io.stdout)", "bad SCARDCONTEXT"},
      {"return ctx:connect('Fake Reader 0', -1)", "out of DWORD range"},
      {"return ctx:connect('Fake Reader 0', 2, 4294967296)", "out of DWORD range"},
      {"return ctx:connect('Fake Reader 0', 'x')", "number expected"},
      {"return ctx:connect()", "string expected"},
      {"local h = ctx:connect('Fake Reader 0') return h.transmit(ctx, 'x')", "bad SCARDHANDLE"},
      {"return pcsc.establishcontext(4294967296)", "out of DWORD range"},
  };
  for (const auto& b : bad) EXPECT_NE(run(b.code).find(b.error), std::string::npos) << b.code << " -> " << run(b.code);
  EXPECT_EQ(run("return ctx:release()"), "true");
  EXPECT_EQ(run("return ctx:release()"), "true");  // already released: no call
  EXPECT_EQ(fake.count("ReleaseContext"), 1);
}

TEST_F(PcscLib, ListReaders) {
  run("ctx = pcsc.establishcontext()");
  fake.control("noreaders");
  EXPECT_EQ(run("return ctx:listreaders()"), "nil|-2146435026");  // SCARD_E_NO_READERS_AVAILABLE
  fake.control("readers");
  EXPECT_EQ(run("local t = ctx:listreaders() return type(t), #t"), "table|0");
  fake.control("readers Reader A|Reader B 01");
  EXPECT_EQ(run("local t = ctx:listreaders() return #t, t[1], t[2]"), "2|Reader A|Reader B 01");
  fake.control("fail ListReaders 0x80100006 1");
  EXPECT_EQ(run("return ctx:listreaders()"), "nil|-2146435066");
}

TEST_F(PcscLib, ConnectStatusAndProtocols) {
  run("ctx = pcsc.establishcontext()");
  EXPECT_EQ(run("return ctx:connect('No Such Reader')"), "nil|-2146435063");  // SCARD_E_UNKNOWN_READER
  connect();
  EXPECT_EQ(run("return tostring(h) == string.format('SCARDHANDLE(0x%08X,0x%08X)', 0x2001, 0x1002)"), "true");
  EXPECT_EQ(run("return h:get_context() == ctx"), "true");
  EXPECT_EQ(run("local s = h:status() return s.state, s.protocol, hex(s.atr), s.reader"),
            "6|2|3B80800101|Fake Reader 0");

  // Raw travels as 0x10000 in scripts and as pcsc-lite's 4 below.
  fake.control("protocol 4");
  EXPECT_EQ(run("r = ctx:connect('Fake Reader 0', pcsc.SHARE_DIRECT, pcsc.PROTOCOL_RAW) return r:status().protocol"),
            "65536");
  EXPECT_NE(fake.calls().find("Connect(Fake Reader 0,4)"), std::string::npos);
  fake.control("clear");
  EXPECT_EQ(run("return hex(r:transmit('\\0\\202\\0\\0'))"), "9000");
  EXPECT_EQ(fake.calls(), "Transmit(4/16)");

  // A connect with T0 or T1 whose protocol is not known yet finds it out at transmit.
  fake.control("protocol 3");
  run("x = ctx:connect('Fake Reader 0', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx)");
  fake.control("protocol 1");
  fake.control("clear");
  EXPECT_EQ(run("return hex(x:transmit('\\0\\202\\0\\0'))"), "9000");
  EXPECT_EQ(fake.calls(), "Status Transmit(1/16)");
  EXPECT_EQ(log_count("detected active protocol: 1"), 1);
}

TEST_F(PcscLib, StatusReconnectsAfterReset) {
  connect();
  fake.control("fail Status 0x80100068 1");
  EXPECT_EQ(run("return h:status().state"), "6");
  EXPECT_EQ(fake.calls(), "Status Reconnect(0) Status");
  fake.control("clear\nfail Status 0x80100068 1");
  EXPECT_EQ(run("return h:status(true)"), "nil|-2146434968");
  EXPECT_EQ(fake.calls(), "Status");
}

// Inside one PKCS#11 call a status asked again with no PC/SC call of a card in between
// is the one PC/SC gave; a card call between, a failed status, another card, the end of
// the call and a status outside any call all ask PC/SC.
TEST_F(PcscLib, StatusAskedAgainInOneCall) {
  const std::string status = "local s = h:status() return s.state, s.reader";
  const struct {
    const char* what;
    bool in_call;
    const char* before;   // control line before the first status
    const char* between;  // script between the two
    const char* calls;
  } cases[] = {
      {"again at once", true, "", "", "Status"},
      {"outside a call", false, "", "", "Status Status"},
      {"a transmit between", true, "", "h:transmit('\\0\\202\\0\\0')", "Status Transmit(2/16) Status"},
      {"a transaction between", true, "", "h:begintransaction() h:endtransaction()",
       "Status BeginTransaction Status EndTransaction(0)"},
      {"another card's call between", true, "", "h2:transmit('\\0\\202\\0\\0')", "Status Transmit(2/16) Status"},
      {"another card's status between", true, "", "h2:status()", "Status Status Status"},
      {"the first status failed", true, "fail Status 0x80100069 1", "", "Status Status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.control("reset");
    connect();
    run("h2 = ctx:connect('Fake Reader 0') h2:status()");
    if (c.in_call) p11_enter(nullptr, nullptr, nullptr);
    fake.control(std::string("clear\n") + c.before);
    run(status);
    run(c.between);
    EXPECT_EQ(run(status), "6|Fake Reader 0");
    if (c.in_call) p11_exit(0xFFFFFFFFu, 0);
    EXPECT_EQ(fake.calls(), c.calls);
    run("h:disconnect() h2:disconnect() h, h2 = nil, nil ctx:release() collectgarbage()");
  }
  // The next call asks again.
  fake.control("reset");
  connect();
  const int reused = log_count("(as given before in this call)");
  for (int call = 0; call < 2; ++call) {
    p11_enter(nullptr, nullptr, nullptr);
    run(status);
    run(status);
    p11_exit(0xFFFFFFFFu, 0);
  }
  EXPECT_EQ(fake.calls(), "Status Status");
  EXPECT_EQ(log_count("(as given before in this call)"), reused + 2);
}

// Persistent SCARD_W_RESET_CARD: one plain attempt, one after a reconnect with reset,
// four after a full disconnect and connect; host-owned cards and other codes: one.
TEST_F(PcscLib, TransmitRetryLadder) {
  std::string full = " Status Disconnect(1) Connect(Fake Reader 0,2) Transmit(2/16)";
  std::string ladder = "Transmit(2/16) Reconnect(1) Transmit(2/16)" + full + full + full + full;
  // A failed exchange asks whether the card is still there (and waits for news of it).
  std::string still_there = " Status GetStatusChange GetStatusChange";
  const struct {
    const char* what;
    const char* script;
    const char* before;  // run before transmit
    std::string calls;
    const char* result;
  } cases[] = {
      {"always reset", "fail Transmit 0x80100068", "", ladder + still_there, "nil|-2146434968"},
      {"host-owned card", "fail Transmit 0x80100068", "h:disabledisconnect(true)", "Transmit(2/16)" + still_there,
       "nil|-2146434968"},
      {"not retried", "fail Transmit 0x80100016", "", "Transmit(2/16)" + still_there, "nil|-2146435050"},
      {"card pulled", "fail Transmit 0x80100016\nfail Status 0x80100069", "", "Transmit(2/16) Status",
       "nil|-2146434967"},
      {"pulled, seen later", "fail Transmit 0x80100016\neventstate 16", "", "Transmit(2/16) Status GetStatusChange",
       "nil|-2146434967"},
      {"no status word", "answer 90", "", "Transmit(2/16)" + still_there, "90"},
      {"reset once", "fail Transmit 0x80100068 1\nanswer 6A82", "", "Transmit(2/16) Reconnect(1) Transmit(2/16)",
       "6A82"},
      {"removed twice", "fail Transmit 0x8010000C 2", "",
       "Transmit(2/16) Reconnect(1) Transmit(2/16)" + full, "9000"},
      {"reconnect fails", "fail Transmit 0x80100068\nfail Reconnect 0x80100069", "",
       "Transmit(2/16) Reconnect(1)" + still_there, "nil|-2146434968"},
      {"connect fails", "fail Transmit 0x80100068\nfail Connect 0x8010000C", "",
       "Transmit(2/16) Reconnect(1) Transmit(2/16) Status Disconnect(1) Connect(Fake Reader 0,2) Status",
       "nil|-2146434968"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.control("reset");
    connect();
    fake.control(c.script);
    run(c.before);
    std::string r = run("local r, e = h:transmit('\\0\\176\\0\\0\\4') if r then return hex(r) end return r, e");
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(pcsc_removal_seen(), std::string(c.result) == "nil|-2146434967");
    pcsc_call_ended();
    fake.control("reset");
    run("if not h:disconnectdisabled() then h:disconnect() end h = nil ctx:release() collectgarbage()");
  }
}

// Commands carry PINs and keys, responses plain text: the log shows the header, the
// lengths and the status words only.
TEST_F(PcscLib, TransmitLogKeepsDataOut) {
  connect();
  fake.control("answer 5EC2E75EC2E79000");
  EXPECT_EQ(run("return hex(h:transmit('\\0\\32\\0\\129\\8\\49\\50\\51\\52\\255\\255\\255\\255'))"),
            "5EC2E75EC2E79000");
  std::string all;
  for (const auto& l : written_lines()) all += l + "\n";
  EXPECT_EQ(all.find("\\x31\\x32\\x33\\x34"), std::string::npos) << all;
  EXPECT_EQ(all.find("\\x5e\\xc2"), std::string::npos) << all;
  EXPECT_NE(all.find("\"\\x00\\x20\\x00\\x81\", 13, NULL"), std::string::npos) << all;
  EXPECT_NE(all.find("\t- pbRecvBuffer==\"\\x90\\x00\""), std::string::npos) << all;
  EXPECT_NE(all.find("\t- pcbRecvLength==8"), std::string::npos) << all;
}

TEST_F(PcscLib, Transactions) {
  connect();
  EXPECT_EQ(run("return h:begintransaction()"), "true");
  EXPECT_EQ(run("return h:endtransaction()"), "true");
  EXPECT_EQ(fake.calls(), "BeginTransaction EndTransaction(0)");

  fake.control("clear\nfail BeginTransaction 0x80100068 1");
  EXPECT_EQ(run("return h:begintransaction()"), "true");
  EXPECT_EQ(run("return h:endtransaction(pcsc.SCARD_RESET_CARD)"), "true");
  EXPECT_EQ(fake.calls(), "BeginTransaction Reconnect(0) BeginTransaction EndTransaction(1)");

  fake.control("clear\nfail BeginTransaction 0x8010000C\nfail Reconnect 0x8010000C");
  EXPECT_EQ(run("return h:begintransaction()"), "nil|-2146435060");
  EXPECT_EQ(fake.calls(), "BeginTransaction Reconnect(0)");
  fake.control("reset");
  run("h:endtransaction()");

  fake.control("clear");
  int before = log_count("Transactions \"disabled\"");
  EXPECT_EQ(run("return h:disabletransactions(true), h:disabletransactions(true), h:transactionsdisabled()"),
            "false|true|true");
  EXPECT_EQ(log_count("Transactions \"disabled\""), before + 1);
  EXPECT_EQ(run("return h:begintransaction(), h:endtransaction()"), "true|true");
  EXPECT_EQ(fake.calls(), "");
}

// Inside a call, without the multi-thread mode, an end that leaves the card waits for
// the card's next use: a begin goes on in the same PC/SC transaction, anything else
// (and the end of the call) ends it first.
TEST_F(PcscLib, EndHeldBackUntilTheCardsNextUse) {
  const struct {
    const char* what;
    bool in_call;
    const char* script;
    const char* during;  // PC/SC calls before the call ends
    const char* after;   // and after
  } cases[] = {
      {"end, begin, end", true, "h:begintransaction() h:endtransaction() h:begintransaction() h:endtransaction()",
       "BeginTransaction", "BeginTransaction EndTransaction(0)"},
      {"a transmit after the end", true, "h:begintransaction() h:endtransaction() h:transmit('\\0\\202\\0\\0')",
       "BeginTransaction EndTransaction(0) Transmit(2/16)", "BeginTransaction EndTransaction(0) Transmit(2/16)"},
      {"a status after the end", true, "h:begintransaction() h:endtransaction() h:status()",
       "BeginTransaction Status", "BeginTransaction Status EndTransaction(0)"},
      {"a disconnect after the end", true, "h:begintransaction() h:endtransaction() h:disconnect()",
       "BeginTransaction EndTransaction(0) Disconnect(1)", "BeginTransaction EndTransaction(0) Disconnect(1)"},
      {"another card's end", true, "h:begintransaction() h:endtransaction() h2:begintransaction() h2:endtransaction()",
       "BeginTransaction EndTransaction(0) BeginTransaction",
       "BeginTransaction EndTransaction(0) BeginTransaction EndTransaction(0)"},
      {"an end that resets", true, "h:begintransaction() h:endtransaction(pcsc.SCARD_RESET_CARD)",
       "BeginTransaction EndTransaction(1)", "BeginTransaction EndTransaction(1)"},
      {"outside a call", false, "h:begintransaction() h:endtransaction() h:begintransaction() h:endtransaction()",
       "BeginTransaction EndTransaction(0) BeginTransaction EndTransaction(0)",
       "BeginTransaction EndTransaction(0) BeginTransaction EndTransaction(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.control("reset");
    connect();
    run("h2 = ctx:connect('Fake Reader 0')");
    fake.control("clear");
    if (c.in_call) p11_enter(nullptr, nullptr, nullptr);
    EXPECT_EQ(run(c.script), "");
    EXPECT_EQ(fake.calls(), c.during);
    if (c.in_call) p11_exit(0xFFFFFFFFu, 0);
    EXPECT_EQ(fake.calls(), c.after);
    run("h, h2 = nil, nil ctx:release() collectgarbage()");
  }
}

TEST_F(PcscLib, GetAtrAndState) {
  run("ctx = pcsc.establishcontext()");
  fake.control("clear\ncard absent");
  EXPECT_EQ(run("return ctx:getatr('Fake Reader 0')"), "nil|-2146435060");
  EXPECT_EQ(fake.count("GetStatusChange"), 1);
  EXPECT_EQ(run("return ctx:get_state('Fake Reader 0')"), std::to_string(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

  fake.control("clear\ncard present");
  EXPECT_EQ(run("return hex(ctx:getatr('Fake Reader 0'))"), "3B80800101");
  EXPECT_EQ(fake.count("GetStatusChange"), 1);
  EXPECT_EQ(run("return ctx:get_state('Fake Reader 0')"),
            std::to_string(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));

  // A card that reports no ATR yet: five polls, or one with the no-wait flag.
  fake.control("clear\natr -");
  EXPECT_EQ(run("return #ctx:getatr('Fake Reader 0')"), "0");
  EXPECT_EQ(fake.count("GetStatusChange"), 5);
  fake.control("clear");
  EXPECT_EQ(run("return #ctx:getatr('Fake Reader 0', true)"), "0");
  EXPECT_EQ(fake.count("GetStatusChange"), 1);

  fake.control("clear\nfail GetStatusChange 0x80100009 1");
  EXPECT_EQ(run("return ctx:getatr('Fake Reader 0')"), "nil|-2146435063");
  EXPECT_EQ(run("return ctx:get_state('Nope')"), "nil|-2146435063");
}

TEST_F(PcscLib, DisconnectCollectionAndSwap) {
  connect();
  EXPECT_EQ(run("return h:disconnect()"), "true");
  EXPECT_EQ(fake.calls(), "Disconnect(1)");
  EXPECT_NE(run("return tostring(h)").find("bad SCARDCONTEXT"), std::string::npos);
  EXPECT_EQ(run("return h:get_context()"), "nil");

  // Collection leaves the card; a host-owned card is never disconnected.
  fake.control("clear");
  run("a = ctx:connect('Fake Reader 0') b = ctx:connect('Fake Reader 0') b:disabledisconnect(true)");
  EXPECT_EQ(run("a:swap(b) return a:disconnectdisabled(), b:disconnectdisabled()"), "true|false");
  EXPECT_EQ(run("ctx.scardhandle_swap(a, b) return a:disconnectdisabled()"), "false");
  EXPECT_EQ(run("return b:disconnect()"), "true");  // host-owned: nothing happens
  fake.control("clear");
  run("a = nil b = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(fake.calls(), "Disconnect(0)");
  EXPECT_EQ(fake.open_cards(), 1);  // the host's card stays connected
}

// Host-owned wraps built by a native front never release what they hold.
TEST_F(PcscLib, HostOwnedContext) {
  lua_pushcfunction(L, [](lua_State* S) -> int {
    PcscContext* c = new_scardcontext(S);
    c->hContext = 0x7777;
    c->undisposable = 1;
    return 1;
  });
  lua_setglobal(L, "host_context");
  EXPECT_EQ(run("c = host_context() return c:release(), tostring(c)"), "true|SCARDCONTEXT(0x00007777)");
  run("c = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(fake.count("ReleaseContext"), 0);
  lua_pushcfunction(L, [](lua_State* S) -> int { return pcsc_push_result(S, SCARD_E_NO_SMARTCARD); });
  lua_setglobal(L, "push");
  EXPECT_EQ(run("return push()"), "nil|-2146435060");
}

// ---- multi-thread mode ----------------------------------------------------------------

namespace {

std::timed_mutex g_p11;  // stands in for the PKCS#11 lock
std::mutex g_events_m;
std::vector<std::string> g_events;

void p11_lock(int flag) {
  {
    std::lock_guard<std::mutex> g(g_events_m);
    std::ostringstream s;
    s << (flag ? "take " : "release ") << std::this_thread::get_id();
    g_events.push_back(s.str());
  }
  if (flag) g_p11.lock();
  else g_p11.unlock();
}

std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(g_events_m);
  return g_events;
}

std::string me() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

class MultiThread : public PcscLib {
 protected:
  void SetUp() override {
    PcscLib::SetUp();
    int slot = register_global_lock(p11_lock);
    ASSERT_GE(slot, 0);
    lua_pushnumber(L, slot);
    lua_setglobal(L, "global_lock_id");
    g_events.clear();
  }
  // A script thread for one OS thread, anchored in the registry.
  lua_State* script_thread() {
    lua_State* T = lua_newthread(L);
    luaL_ref(L, LUA_REGISTRYINDEX);
    return T;
  }
  // Runs a chunk the way a front runs a call: under the PKCS#11 lock, ending the call.
  std::string locked(lua_State* T, const std::string& code) {
    std::lock_guard<std::timed_mutex> g(g_p11);
    std::string r = run_on(T, code);
    pcsc_call_ended();
    return r;
  }
};

}  // namespace

TEST_F(MultiThread, BlockingCallsReleaseTheLock) {
  locked(L, "ctx = pcsc.establishcontext() other = pcsc.establishcontext() h = ctx:connect('Fake Reader 0') "
            "ctx:listreaders() ctx:getatr('Fake Reader 0')");
  EXPECT_TRUE(events().empty());  // context methods keep the lock while their context is free
  EXPECT_EQ(log_count("new_scardhandle(): hcard mutex initialized:"), 1);

  fake.control("hold Transmit");
  lua_State* T = script_thread();
  std::string result, worker_id;
  std::thread worker([&] {
    worker_id = me();
    result = locked(T, "return hex(h:transmit('\\0\\202\\0\\0'))");
  });
  ASSERT_TRUE(testwait::until([&] { return fake.holding(); }));
  // What the worker logged up to the exchange it waits in is in the file already.
  const auto in_file = lines_in_file();
  ASSERT_FALSE(in_file.empty());
  EXPECT_EQ(in_file.back(), "SCardTransmit(0x2001, 0x2, \"\\x00\\xca\\x00\\x00\", 4, NULL, 0x400, 1024)...");
  // The worker waits inside SCardTransmit: the lock must be free for another thread,
  // whose calls on another context go on.
  bool got = g_p11.try_lock_for(5s);
  EXPECT_TRUE(got);
  if (got) {
    EXPECT_EQ(run("return other:listreaders()[1]"), "Fake Reader 0");
    g_p11.unlock();
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"release " + worker_id}));
  // A call on the worker's context waits for its turn outside PC/SC, lock released.
  lua_State* W = script_thread();
  const int listed = fake.count("ListReaders");
  auto waiter = std::async(std::launch::async, [&] { return locked(W, "return ctx:listreaders()[1]"); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  got = g_p11.try_lock_for(5s);
  EXPECT_TRUE(got);
  if (got) g_p11.unlock();
  EXPECT_EQ(fake.count("ListReaders"), listed);
  fake.control("release");
  worker.join();
  EXPECT_EQ(waiter.get(), "Fake Reader 0");
  EXPECT_EQ(result, "9000");
  g_events.clear();

  // Collection disconnects without touching the lock.
  g_events.clear();
  fake.control("clear");
  locked(L, "h = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(fake.calls(), "Disconnect(0)");
  EXPECT_TRUE(events().empty());
}

// A second thread's begintransaction waits, with the lock released, until the
// holder ends its transaction. The transaction is its thread's: an end on another
// thread waits for it and ends nothing of it.
TEST_F(MultiThread, CardTransactionsSerialiseThreads) {
  locked(L, "ctx = pcsc.establishcontext() h = ctx:connect('Fake Reader 0')");
  fake.control("clear");
  lua_State* A = script_thread();
  lua_State* B = script_thread();
  lua_State* C = script_thread();
  EXPECT_EQ(locked(A, "return h:begintransaction()"), "true");
  g_events.clear();
  std::string b_result;
  std::atomic<bool> b_done{false};
  std::promise<void> b_may_end;
  std::thread tb([&] {
    b_result = locked(B, "return h:begintransaction()");
    b_done = true;
    b_may_end.get_future().wait();
    EXPECT_EQ(locked(B, "return h:endtransaction()"), "true");
  });
  ASSERT_TRUE(testwait::until([&] { return !events().empty(); }));  // B has let go of the lock
  EXPECT_FALSE(testwait::until([&] { return b_done.load(); }, 50ms));
  EXPECT_EQ(fake.count("BeginTransaction"), 1);
  EXPECT_EQ(locked(A, "return h:endtransaction()"), "true");  // A runs while B waits
  ASSERT_TRUE(testwait::until([&] { return b_done.load(); }));
  EXPECT_EQ(b_result, "true");
  EXPECT_EQ(fake.calls(), "BeginTransaction EndTransaction(0) BeginTransaction");

  auto c_end = std::async(std::launch::async, [&] { return locked(C, "return h:endtransaction()"); });
  EXPECT_EQ(c_end.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(fake.count("EndTransaction"), 1);
  b_may_end.set_value();
  tb.join();
  EXPECT_EQ(c_end.get(), "true");
  EXPECT_EQ(fake.count("EndTransaction"), 2);
  EXPECT_EQ(log_count("==no transaction of this thread"), 1);
}

// Scripts keep their transaction state in tables all threads share: a thread that
// sees another's transaction as its own sends its commands without a begin. They wait
// for the card, and the card is theirs until their call ends.
TEST_F(MultiThread, ACardIsTheThreadsUntilItsCallEnds) {
  locked(L, "ctx = pcsc.establishcontext() h = ctx:connect('Fake Reader 0')");
  lua_State* A = script_thread();
  lua_State* B = script_thread();
  fake.control("clear");
  std::promise<void> a_began, b_may_end;
  std::thread ta([&] {
    std::lock_guard<std::timed_mutex> g(g_p11);
    run_on(A, "h:begintransaction() h:transmit('\\0\\164\\0\\0')");
    a_began.set_value();
    g_p11.unlock();  // as around a blocking call: the card stays A's
    b_may_end.get_future().wait();
    g_p11.lock();
    run_on(A, "h:transmit('\\0\\176\\0\\0') h:endtransaction()");
    pcsc_call_ended();
  });
  a_began.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return locked(B, "return hex(h:transmit('\\0\\178\\0\\0'))"); });
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);  // A's card: B waits
  b_may_end.set_value();
  ta.join();
  EXPECT_EQ(b.get(), "9000");
  EXPECT_EQ(fake.calls(), "BeginTransaction Transmit(2/16) Transmit(2/16) EndTransaction(0) Transmit(2/16)");
}

// Transactions switched off between begin and end: the end still lets go of the card.
TEST_F(MultiThread, EndWithTransactionsOffLetsGo) {
  locked(L, "ctx = pcsc.establishcontext() h = ctx:connect('Fake Reader 0')");
  lua_State* A = script_thread();
  lua_State* B = script_thread();
  EXPECT_EQ(locked(A, "return h:begintransaction(), h:disabletransactions(true), h:endtransaction(), "
                      "h:disabletransactions(false)"),
            "true|false|true|true");
  auto b = std::async(std::launch::async, [&] { return locked(B, "return h:begintransaction()"); });
  bool finished = b.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(finished);
  if (!finished) locked(A, "h:endtransaction()");  // free B so that the test can end
  EXPECT_EQ(b.get(), "true");
  std::thread([&] { locked(B, "h:endtransaction()"); }).join();
}

// The PC/SC lines of a status and of an exchange, in their order, whatever the path:
// a plain answer, a reset card, an exchange retried, a failure.
TEST_F(PcscLib, StatusAndTransmitLogLinesKeepTheirOrder) {
  const std::string fields = " | \t- cchReaderLen | \t- dwState | \t- dwProtocol | \t- pbAtr | \t- cbAtrLen";
  const std::string sent = "SCardTransmit(0x2001, 0x2, \"\\x00\\xb0\\x00\\x00\", 5, NULL, 0x400, 1024)...";
  const std::string read = "h:transmit('\\0\\176\\0\\0\\4')";
  const struct {
    const char* what;
    const char* script;
    std::string code;
    std::string lines;
  } cases[] = {
      {"status", "", "h:status()", "SCardStatus(0x2001)==0x0" + fields},
      {"status of a reset card", "fail Status 0x80100068 1", "h:status()",
       "SCardStatus(0x2001)==0x80100068 | SCardReconnect(0x2001)==0x0 | SCardStatus(0x2001)==0x0" + fields},
      {"status of a reset card, no reconnect", "fail Status 0x80100068 1", "h:status(true)",
       "SCardStatus(0x2001)==0x80100068"},
      {"status of a pulled card", "fail Status 0x80100069 1", "h:status()", "SCardStatus(0x2001)==0x80100069"},
      {"exchange", "", read, sent + " | SCardTransmit(0x2001)==0x0 | \t- pbRecvBuffer | \t- pcbRecvLength"},
      {"exchange retried", "fail Transmit 0x80100068 1\nanswer 6A82", read,
       sent + " | SCardTransmit(0x2001)==0x80100068 | SCardReconnect(0x2001, ShareMode=2, Protocol=2)==0x0 | " + sent +
           " | SCardTransmit(0x2001)==0x0 | \t- pbRecvBuffer | \t- pcbRecvLength"},
      {"exchange without status word", "answer 90", read,
       sent + " | SCardTransmit(0x2001)==0x0 | \t- pbRecvBuffer | \t- pcbRecvLength"},
      {"exchange refused", "fail Transmit 0x80100016\nfail Status 0x80100069", read,
       sent + " | SCardTransmit(0x2001)==0x80100016"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.control("reset");
    connect();
    fake.control(c.script);
    const size_t before = written_lines().size();
    run(c.code);
    std::string got;
    const auto lines = written_lines();
    for (size_t i = before; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("SCard", 0) != 0 && l.rfind("\t- ", 0) != 0) continue;
      const bool field = l[0] == '\t';  // a status field: its name only
      got += (got.empty() ? "" : " | ") + (field ? l.substr(0, l.find("==")) : l);
    }
    EXPECT_EQ(got, c.lines);
    pcsc_call_ended();
    fake.control("reset");
    run("if not h:disconnectdisabled() then h:disconnect() end h = nil ctx:release() collectgarbage()");
  }
}
