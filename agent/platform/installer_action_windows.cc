// The entry of the installer's custom action DLL. The installer runs it as a
// deferred action, so the properties arrive in CustomActionData; they stay in
// the installer's process and this DLL, never on a command line, and the
// installer keeps them out of its log when the package lists them in
// MsiHiddenProperties.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>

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

void logLine(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (!record) return;
  std::wstring w = de::platform::widen("diriver-edivu: " + text);
  MsiRecordSetStringW(record, 0, w.c_str());
  MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall WriteConfig(MSIHANDLE install) {
  std::string data = de::platform::narrow(property(install, L"CustomActionData"));
  std::string note;
  de::error e = de::platform::installerStep(data, note);
  if (!e.ok()) {
    logLine(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), e.message);
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, INSTALLMESSAGE_INFO, note);
  return ERROR_SUCCESS;
}
