/*
 * Runs broadcasts and listeners against real sockets in a temporary runtime folder. The fixture
 * points XDG_RUNTIME_DIR at a fresh folder before each of its tests, so the socket folder is
 * created inside it and the delivery counts see only that test's listeners. The cases cover
 * delivery, the removal of a dead socket, the refusal of a folder open to others, and the fallback
 * path. The message-number test needs no folder and runs without the fixture.
 */
#include "platform/winmsg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/fsops.h"

namespace fs = std::filesystem;

namespace {

class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("msgtest-" + plat::unique_name());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WindowMessages, ListenersRecordBroadcasts) {
  winmsg::Listener a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  int delivered = 0;
  ASSERT_TRUE(winmsg::broadcast("WM_CNS_SIGN", &delivered));
  EXPECT_EQ(delivered, 2);
  std::string name;
  ASSERT_TRUE(a.receive(&name, 2000));
  EXPECT_EQ(name, "WM_CNS_SIGN");
  ASSERT_TRUE(b.receive(&name, 2000));
  EXPECT_EQ(name, "WM_CNS_SIGN");
  // A timeout of 0 asks only for what is already queued.
  EXPECT_FALSE(a.receive(&name, 0));  // one broadcast, one delivery
  EXPECT_EQ(fs::status(dir / "tavop11-msg").permissions(), fs::perms::owner_all);
  // Closing also unlinks the socket file, so the next broadcast finds one listener.
  b.close();
  ASSERT_TRUE(winmsg::broadcast("WM_VELMOR_MW_ACTIVITY_IMPORT_END", &delivered));
  EXPECT_EQ(delivered, 1);
  ASSERT_TRUE(a.receive(&name, 2000));
  EXPECT_EQ(name, "WM_VELMOR_MW_ACTIVITY_IMPORT_END");
}

TEST_F(WindowMessages, DeadListenerIsSkippedAndRemoved) {
  std::string folder = winmsg::socket_folder();
  ASSERT_FALSE(folder.empty());
  // A listener that ended without cleaning up: its socket file stays, nobody reads.
  std::string stale = folder + "/l.dead";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Closing the descriptor does not remove the bound file, so a later send to it gets
  // ECONNREFUSED, which makes broadcast() unlink it.
  close(fd);
  winmsg::Listener live;
  ASSERT_TRUE(live.open());
  int delivered = 0;
  ASSERT_TRUE(winmsg::broadcast("X", &delivered));
  EXPECT_EQ(delivered, 1);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(WindowMessages, FolderOpenToOthersOrForeignIsRefused) {
  fs::create_directory(dir / "tavop11-msg");
  fs::permissions(dir / "tavop11-msg", fs::perms::all, fs::perm_options::replace);
  std::string why;
  EXPECT_EQ(winmsg::socket_folder(&why), "");
  EXPECT_NE(why.find("not a private folder"), std::string::npos);
  EXPECT_FALSE(winmsg::broadcast("X"));
  winmsg::Listener l;
  EXPECT_FALSE(l.open());
  // With the mode private again, the owner is the only reason left for a refusal.
  fs::permissions(dir / "tavop11-msg", fs::perms::owner_all, fs::perm_options::replace);
  // Giving a folder to another user needs root, so other users skip this part.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "tavop11-msg").c_str(), 65534, 65534), 0);
    EXPECT_EQ(winmsg::socket_folder(), "");
  }
}

TEST_F(WindowMessages, FallbackFolderWithoutRuntimeDir) {
  unsetenv("XDG_RUNTIME_DIR");
  std::string folder = winmsg::socket_folder();
  EXPECT_EQ(folder, "/tmp/tavop11-msg-" + std::to_string(geteuid()));
  EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all);
}

TEST(RegisteredMessages, NumberIgnoresCaseAndIsInRange) {
  uint32_t a = winmsg::register_message("WM_CNS_SIGN");
  EXPECT_EQ(a, winmsg::register_message("wm_cns_sign"));
  EXPECT_NE(a, winmsg::register_message("WM_VELMOR_MW_ACTIVITY_GENERATE_START"));
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  // Both names fail the length check before the folder is looked up; 256 is one byte over the
  // limit.
  EXPECT_FALSE(winmsg::broadcast(""));
  EXPECT_FALSE(winmsg::broadcast(std::string(256, 'x')));
}

}  // namespace
