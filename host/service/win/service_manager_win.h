// The service commands' view of the Windows service control manager, and the access list
// that keeps the agent arguments (which can hold the token) to SYSTEM and Administrators.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/service_setup.h"

namespace norvale {

inline constexpr const char* hostServiceName = "NorvaleWebRTCHost";

// One registered service, by name. Registration as "<quoted exe> service run", own process,
// automatic start, errors ignored, LocalSystem; recovery restarts after 5, 10 and 30 s with
// the failure count reset after a day.
class scmServiceManager : public serviceManager {
 public:
  // Connects to the local service control manager; nullptr with err on failure.
  static std::unique_ptr<scmServiceManager> connect(std::string& err, const std::string& name = hostServiceName,
                                                    const std::string& displayName = serviceDisplayName);
  ~scmServiceManager() override;
  std::string installed(bool& yes) override;
  // Retries every 500 ms for up to 15 s while an earlier service of the name is still being
  // deleted.
  std::string create(const std::string& exe) override;
  std::string remove() override;
  // Asks again for up to 10 s while the manager reports its database locked (at boot).
  std::string start() override;
  std::string stop() override;
  std::string query(int& state, int& pid) override;
  std::string setRecovery() override;

  // What the service control manager holds for the service (for checks and tests).
  struct recovery {
    std::vector<std::pair<int, std::chrono::milliseconds>> actions;  // action type, delay
    std::chrono::seconds resetPeriod{0};
  };
  std::string readRecovery(recovery& out);
  std::string readCommandLine(std::string& out);
  // Polls every 250 ms until the state is reached or the limit has passed.
  std::string waitState(int state, std::chrono::milliseconds limit);

 private:
  scmServiceManager() = default;
  void* scm_ = nullptr;
  std::string name_, displayName_;
};

// The access list of the agent arguments and the data directory: protected (nothing
// inherited), full access for LocalSystem and the Administrators group only.
inline constexpr const char* adminsOnlySddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The security descriptor built from adminsOnlySddl, written back as SDDL text (the
// system's canonical form); "" or the error. The entries are also described, one per line
// ("allow <SID> <mask in hex>"), in aces.
std::string describeAdminsOnlyDescriptor(std::string& sddl, std::vector<std::string>& aces, bool& isProtected);

// Sets that access list on a file or directory, leaving owner and group unchanged.
std::string restrictToAdminsWin(const std::string& path);

}  // namespace norvale
