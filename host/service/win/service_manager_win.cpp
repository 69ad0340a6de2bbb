#include "service/win/service_manager_win.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <thread>

#include "app/win/wide_text.h"

namespace norvale {

namespace {

// A service handle closed with its scope.
struct svcHandle {
  SC_HANDLE h = nullptr;
  ~svcHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// The description text of the host's service.
const wchar_t* const hostDescription =
    L"Norvale \u65e0\u5934\u8fdc\u63a7 WebRTC \u4e3b\u673a\uff08\u76d1\u5de5\u670d\u52a1\uff1a\u628a\u91c7\u96c6/"
    L"\u6ce8\u5165 agent \u62c9\u8fdb\u6d3b\u52a8\u4f1a\u8bdd\uff0c\u8ddf\u968f\u767b\u5f55/\u9501\u5c4f\u684c\u9762"
    L"\uff09\u3002";

}  // namespace

std::unique_ptr<scmServiceManager> scmServiceManager::connect(std::string& err, const std::string& name,
                                                              const std::string& displayName) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    err = lastErrorText("OpenSCManager");
    return nullptr;
  }
  std::unique_ptr<scmServiceManager> m(new scmServiceManager());
  m->scm_ = scm;
  m->name_ = name;
  m->displayName_ = displayName;
  return m;
}

scmServiceManager::~scmServiceManager() {
  if (scm_) CloseServiceHandle(static_cast<SC_HANDLE>(scm_));
}

std::string scmServiceManager::installed(bool& yes) {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_QUERY_STATUS)};
  yes = s.h != nullptr;
  if (s.h || GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return "";
  return lastErrorText("OpenService");
}

std::string scmServiceManager::create(const std::string& exe) {
  std::wstring cmd = L"\"" + wideFromUtf8(exe) + L"\" service run";
  auto first = std::chrono::steady_clock::now();
  for (;;) {
    svcHandle s{CreateServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(),
                               wideFromUtf8(displayName_).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, cmd.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr)};
    if (s.h) {
      SERVICE_DESCRIPTIONW d{const_cast<wchar_t*>(hostDescription)};
      ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d);
      return "";
    }
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_MARKED_FOR_DELETE || std::chrono::steady_clock::now() - first >= std::chrono::seconds(15))
      return "CreateService: " + winErrorText(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::string scmServiceManager::remove() {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), DELETE)};
  if (!s.h) return lastErrorText("OpenService");
  if (!DeleteService(s.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return lastErrorText("DeleteService");
  return "";
}

std::string scmServiceManager::start() {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_START)};
  if (!s.h) return lastErrorText("OpenService");
  // While the service control manager is still starting the system's services, it refuses
  // with "database locked": asked again for up to 10 s.
  auto first = std::chrono::steady_clock::now();
  while (!StartServiceW(s.h, 0, nullptr)) {
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_DATABASE_LOCKED || std::chrono::steady_clock::now() - first >= std::chrono::seconds(10))
      return "StartService: " + winErrorText(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

std::string scmServiceManager::stop() {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_STOP)};
  if (!s.h) return lastErrorText("OpenService");
  SERVICE_STATUS st;
  if (!ControlService(s.h, SERVICE_CONTROL_STOP, &st)) return lastErrorText("ControlService(stop)");
  return "";
}

std::string scmServiceManager::query(int& state, int& pid) {
  state = pid = 0;
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_QUERY_STATUS)};
  if (!s.h) return lastErrorText("OpenService");
  SERVICE_STATUS_PROCESS sp;
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed))
    return lastErrorText("QueryServiceStatusEx");
  state = static_cast<int>(sp.dwCurrentState);
  pid = static_cast<int>(sp.dwProcessId);
  return "";
}

std::string scmServiceManager::setRecovery() {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_ALL_ACCESS)};
  if (!s.h) return lastErrorText("OpenService");
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastErrorText("ChangeServiceConfig2");
  return "";
}

std::string scmServiceManager::readRecovery(recovery& out) {
  out = {};
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_QUERY_CONFIG)};
  if (!s.h) return lastErrorText("OpenService");
  DWORD needed = 0;
  QueryServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : sizeof(SERVICE_FAILURE_ACTIONSW));
  if (!QueryServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &needed))
    return lastErrorText("QueryServiceConfig2");
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  out.resetPeriod = std::chrono::seconds(fa->dwResetPeriod);
  for (DWORD i = 0; i < fa->cActions; i++)
    out.actions.emplace_back(static_cast<int>(fa->lpsaActions[i].Type),
                             std::chrono::milliseconds(fa->lpsaActions[i].Delay));
  return "";
}

std::string scmServiceManager::readCommandLine(std::string& out) {
  svcHandle s{OpenServiceW(static_cast<SC_HANDLE>(scm_), wideFromUtf8(name_).c_str(), SERVICE_QUERY_CONFIG)};
  if (!s.h) return lastErrorText("OpenService");
  DWORD needed = 0;
  QueryServiceConfigW(s.h, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  if (!QueryServiceConfigW(s.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), static_cast<DWORD>(buf.size()),
                           &needed))
    return lastErrorText("QueryServiceConfig");
  const wchar_t* bin = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName;
  out = bin ? utf8FromWide(bin) : "";
  return "";
}

std::string scmServiceManager::waitState(int state, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int now = 0, pid = 0;
    std::string err = query(now, pid);
    if (!err.empty()) return err;
    if (now == state) return "";
    if (std::chrono::steady_clock::now() >= deadline)
      return "service did not reach state " + std::to_string(state) + " within " +
             std::to_string(limit.count() / 1000) + "s (now " + std::to_string(now) + ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string describeAdminsOnlyDescriptor(std::string& sddl, std::vector<std::string>& aces, bool& isProtected) {
  sddl.clear();
  aces.clear();
  isProtected = false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideFromUtf8(adminsOnlySddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return lastErrorText("ConvertStringSecurityDescriptorToSecurityDescriptor");
  std::string err;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    err = "security descriptor has no access list";
  } else {
    if (GetSecurityDescriptorControl(sd, &control, &rev)) isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* hdr = static_cast<ACE_HEADER*>(ace);
      if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        aces.push_back("other");
        continue;
      }
      auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid = nullptr;
      bool named = ConvertSidToStringSidW(&allow->SidStart, &sid) && sid;
      char mask[16];
      snprintf(mask, sizeof mask, "%#lx", static_cast<unsigned long>(allow->Mask));
      aces.push_back("allow " + (named ? utf8FromWide(sid) : std::string("(unreadable SID)")) + " " + mask);
      if (sid) LocalFree(sid);
    }
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
      sddl = utf8FromWide(text);
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return err;
}

std::string restrictToAdminsWin(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideFromUtf8(adminsOnlySddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return lastErrorText("ConvertStringSecurityDescriptorToSecurityDescriptor");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  std::string err;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    err = "security descriptor has no access list";
  } else {
    std::wstring p = wideFromUtf8(path);
    DWORD rc =
        SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) err = "SetNamedSecurityInfo " + path + ": " + winErrorText(rc);
  }
  LocalFree(sd);
  return err;
}

}  // namespace norvale
