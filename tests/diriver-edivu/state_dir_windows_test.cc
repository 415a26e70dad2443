// The default state folder on Windows: ProgramData joined with "DiviDAZ" by
// the platform's join, the fixed C:\ProgramData\DiviDAZ when the variable is
// unset or empty.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/diriver-edivu/state_dir.h"

namespace de {
namespace {

struct savedProgramData {
  std::wstring value;
  bool set = false;
  savedProgramData() {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, 1024);
    set = n > 0 && n < 1024;
    if (set) value.assign(buf, n);
  }
  ~savedProgramData() { SetEnvironmentVariableW(L"ProgramData", set ? value.c_str() : nullptr); }
};

TEST(WindowsStateDir, FollowsProgramData) {
  savedProgramData saved;
  struct row {
    const wchar_t* value;  // nullptr: unset
    std::string want;
  };
  for (const row& r : std::vector<row>{
           {nullptr, "C:\\ProgramData\\DiviDAZ"},
           {L"", "C:\\ProgramData\\DiviDAZ"},
           {L"C:\\ProgramData", "C:\\ProgramData\\DiviDAZ"},
           {L"D:\\Dados\\", "D:\\Dados\\DiviDAZ"},
           {L"E:/pd//x/..", "E:\\pd\\DiviDAZ"},
           {L"C:\\Dados da Máquina", "C:\\Dados da Máquina\\DiviDAZ"},
       }) {
    SetEnvironmentVariableW(L"ProgramData", r.value);
    EXPECT_EQ(defaultStateDir(), r.want) << r.want;
  }
}

}  // namespace
}  // namespace de
