// The service commands against the service control manager (wine's runs the service for
// real), and the access list built for the agent arguments.
#include <windows.h>

#include <gtest/gtest.h>

#include "service/win/service_manager_win.h"
#include "win_test_util.h"

namespace norvale {
namespace {

// What the descriptor holds, not what a file reads back (wine makes ACLs up from mode bits).
TEST(WinAdminsOnlyAcl, ProtectedFullAccessForSystemAndAdministratorsOnly) {
  std::string sddl;
  std::vector<std::string> aces;
  bool isProtected = false;
  ASSERT_EQ(describeAdminsOnlyDescriptor(sddl, aces, isProtected), "");
  EXPECT_TRUE(isProtected);
  EXPECT_EQ(aces, (std::vector<std::string>{"allow S-1-5-18 0x1f01ff", "allow S-1-5-32-544 0x1f01ff"}));
  EXPECT_EQ(sddl, adminsOnlySddl);
}

constexpr const char* testServiceName = "NorvaleTestService";

TEST(WinServiceManager, SetupRunStatusStopRemove) {
  if (!testing::serviceStartsTested()) GTEST_SKIP() << "starting a service under wine: run with NORVALE_WINE_SCM=1";
  std::string err;
  auto m = scmServiceManager::connect(err, testServiceName, "Norvale test service");
  ASSERT_TRUE(m) << err;
  bool there = false;
  ASSERT_EQ(m->installed(there), "");
  if (there) {
    (void)m->stop();
    (void)m->waitState(SERVICE_STOPPED, std::chrono::seconds(20));
    ASSERT_EQ(m->remove(), "");
  }
  std::string exe = testing::besideMe("win_test_service.exe");
  ASSERT_EQ(m->create(exe), "");
  ASSERT_EQ(m->installed(there), "");
  EXPECT_TRUE(there);
  EXPECT_NE(m->create(exe), "");  // a second registration of the name is refused
  std::string cmd;
  ASSERT_EQ(m->readCommandLine(cmd), "");
  EXPECT_EQ(cmd, "\"" + exe + "\" service run");

  ASSERT_EQ(m->setRecovery(), "");
  // Wine accepts the failure actions but keeps none to read back (its query lacks the level).
  scmServiceManager::recovery r;
  std::string readErr = m->readRecovery(r);
  if (!testing::underWine() || readErr.empty()) {
    ASSERT_EQ(readErr, "");
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(r.actions,
              (std::vector<std::pair<int, ms>>{
                  {SC_ACTION_RESTART, ms(5000)}, {SC_ACTION_RESTART, ms(10000)}, {SC_ACTION_RESTART, ms(30000)}}));
    EXPECT_EQ(r.resetPeriod, std::chrono::seconds(86400));
  }

  int state = 0, pid = 0;
  ASSERT_EQ(m->query(state, pid), "");
  EXPECT_EQ(state, SERVICE_STOPPED);
  // A fresh wine prefix may still be starting its own automatic services: the manager's
  // database stays locked for a while, or the first start of ours times out.
  std::string started = m->start();
  for (int i = 0;
       i < 3 && (started.find("locked") != std::string::npos || started.find("timeout") != std::string::npos); i++) {
    (void)m->waitState(SERVICE_STOPPED, std::chrono::seconds(5));
    started = m->start();
  }
  ASSERT_EQ(started, "");
  ASSERT_EQ(m->waitState(SERVICE_RUNNING, std::chrono::seconds(20)), "");
  ASSERT_EQ(m->query(state, pid), "");
  EXPECT_NE(pid, 0);
  ASSERT_EQ(m->stop(), "");
  ASSERT_EQ(m->waitState(SERVICE_STOPPED, std::chrono::seconds(20)), "");
  EXPECT_NE(m->waitState(SERVICE_RUNNING, std::chrono::milliseconds(300)).find("did not reach state 4"),
            std::string::npos);

  ASSERT_EQ(m->remove(), "");
  ASSERT_EQ(m->installed(there), "");
  EXPECT_FALSE(there);
}

}  // namespace
}  // namespace norvale
