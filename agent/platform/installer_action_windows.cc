// The entry of the installer's custom action DLL. The installer runs it as a
// deferred action, so the properties arrive in CustomActionData; they stay in
// the installer's process and this DLL, never on a command line, and the
// installer keeps them out of its log when the package lists them in
// MsiHiddenProperties.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>

#include "agent/common/service_name.h"
#include "agent/platform/installer_action.h"
#include "agent/platform/wide_windows.h"

namespace {

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return L"";
  std::wstring value(size + 1, L'\0');
  size++;
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return L"";
  value.resize(size);
  return value;
}

// The service manager restarts the service host should it ever crash (the
// host itself restarts the agent): after 5 s, 30 s, then
// every 60 s, counting again after a day without failures. The service
// exists by now: the settings step runs after the installer registered it.
std::string setServiceRecovery(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return de::platform::systemText(GetLastError());
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_CHANGE_CONFIG | SERVICE_START);
  std::string err;
  if (!service) {
    err = de::platform::systemText(GetLastError());
  } else {
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      err = de::platform::systemText(GetLastError());
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return err;
}

// The service reads its settings only when it starts. In a first
// installation or an upgrade it is not running yet when the settings are
// written (the installer starts it afterwards); the same package installed
// again with new settings leaves it running: then it is stopped and started.
// Returns what failed, or nothing; running says whether it was running.
std::string restartIfRunning(const wchar_t* name, bool& running) {
  running = false;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return de::platform::systemText(GetLastError());
  SC_HANDLE service =
      OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_START);
  std::string err;
  SERVICE_STATUS status{};
  if (!service) {
    err = de::platform::systemText(GetLastError());
  } else if (!QueryServiceStatus(service, &status)) {
    err = de::platform::systemText(GetLastError());
  } else if (status.dwCurrentState != SERVICE_STOPPED) {
    running = true;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      err = "stop: " + de::platform::systemText(GetLastError());
    }
    // The host ends the agent at once; a minute is far beyond that.
    for (int i = 0; err.empty() && i < 240 && status.dwCurrentState != SERVICE_STOPPED; i++) {
      Sleep(250);
      if (!QueryServiceStatus(service, &status)) err = de::platform::systemText(GetLastError());
    }
    if (err.empty() && status.dwCurrentState != SERVICE_STOPPED) err = "it did not stop in 60 s";
    if (err.empty() && !StartServiceW(service, 0, nullptr)) {
      err = "start: " + de::platform::systemText(GetLastError());
    }
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return err;
}

// The record's template is fixed and the text goes into a field of its own:
// the installer expands [Property] in a template, so a path or an address in
// it could print any property, the action's data with the token included.
// Wine expands it inside a field too, so brackets and braces in the text are
// written as their full-width forms, which no installer reads as syntax.
void logLine(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (!record) return;
  std::wstring w = de::platform::widen(text);
  for (wchar_t& c : w) {
    if (c == L'[' || c == L']' || c == L'{' || c == L'}') c = static_cast<wchar_t>(c + 0xFEE0);
  }
  MsiRecordSetStringW(record, 0, L"diriver-edivu: [1]");
  MsiRecordSetStringW(record, 1, w.c_str());
  MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall WriteConfig(MSIHANDLE install) {
  std::string data = de::platform::narrow(property(install, L"CustomActionData"));
  std::string note;
  bool changed = false;
  de::error e = de::platform::installerStep(data, note, changed);
  if (!e.ok()) {
    logLine(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), e.message);
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, INSTALLMESSAGE_INFO, note);
  std::wstring service = de::platform::widen(de::kServiceName);
  if (changed) {
    bool running = false;
    std::string restart = restartIfRunning(service.c_str(), running);
    // The settings are in place; a service that did not restart reads them
    // at its next start, which the log says how to bring about.
    if (!restart.empty()) {
      logLine(install, INSTALLMESSAGE_INFO,
              "service not restarted (" + restart + "): the new settings take effect at its " +
                  "next start (sc stop " + de::kServiceName + ", then sc start " +
                  de::kServiceName + ")");
    } else if (running) {
      logLine(install, INSTALLMESSAGE_INFO, "service restarted with the new settings");
    }
  }
  std::string recovery = setServiceRecovery(service.c_str());
  // The service runs without it; the log says what to set by hand.
  logLine(install, INSTALLMESSAGE_INFO,
          recovery.empty()
              ? "service recovery set: restart after 5 s, 30 s, then 60 s"
              : "service recovery not set (" + recovery + "): sc failure " + de::kServiceName +
                    " reset= 86400 actions= restart/5000/restart/30000/restart/60000");
  return ERROR_SUCCESS;
}
