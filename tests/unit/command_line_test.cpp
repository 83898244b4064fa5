#include "app/command_line.h"

#include <gtest/gtest.h>

#include "tests/unit/expected_texts.h"
#include "tests/unit/fake_os.h"

namespace torvane {
namespace {

using fake::FakeOs;
using fake::kPlatformKey;
using fake::kValueName;
using fake::View;

int RunWith(const std::vector<std::wstring>& arguments) {
  std::vector<const wchar_t*> argv = {L"torvane.exe"};
  for (const std::wstring& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  argv.push_back(nullptr);
  return RunCommandLine(static_cast<int>(argv.size() - 1), argv.data());
}

struct UsageCase {
  const char* name;
  std::vector<std::wstring> arguments;
};

class CommandLineUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsageTest, PrintsUsageAndTouchesNothing) {
  FakeOs os;
  fake::SetUpStockMachine(os);

  EXPECT_EQ(RunWith(GetParam().arguments), 1);

  EXPECT_EQ(os.Output(), expected::kUsage);
  EXPECT_TRUE(os.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineUsageTest,
    ::testing::Values(UsageCase{"None", {}},
                      UsageCase{"Two", {L"e", L"x"}},
                      UsageCase{"TwoLetters", {L"d", L"d"}},
                      UsageCase{"Empty", {L""}},
                      UsageCase{"OtherLetter", {L"x"}},
                      UsageCase{"Digit", {L"1"}},
                      UsageCase{"LeadingBlank", {L" e"}},
                      UsageCase{"Dash", {L"-d"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ActionCase {
  std::wstring argument;
  bool enable;
};

class CommandLineActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(CommandLineActionTest, FirstLetterChoosesTheAction) {
  const ActionCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  for (const View view : {View::k64, View::k32}) {
    os.SetDword(view, kPlatformKey, kValueName, 1);
  }

  EXPECT_EQ(RunWith({c.argument}), 0);

  const std::wstring confirmation = c.enable ? expected::kTurnedOn : expected::kTurnedOff;
  EXPECT_EQ(os.Output(), confirmation + expected::kRestartWindows);
  for (const View view : {View::k64, View::k32}) {
    const auto value = os.GetValue(view, kPlatformKey, kValueName);
    if (c.enable) {
      EXPECT_FALSE(value);
    } else {
      EXPECT_EQ(value, (fake::Value{REG_DWORD, {0, 0, 0, 0}}));
    }
  }
  EXPECT_EQ(os.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Letters, CommandLineActionTest,
    ::testing::Values(ActionCase{L"d", false}, ActionCase{L"D", false},
                      ActionCase{L"disable", false}, ActionCase{L"Dx", false},
                      ActionCase{L"e", true}, ActionCase{L"E", true},
                      ActionCase{L"Enable", true}, ActionCase{L"e2", true}));

TEST(CommandLineTest, SuccessRunsTheGatesBeforeTheSwitch) {
  FakeOs os;
  fake::SetUpStockMachine(os);

  EXPECT_EQ(RunWith({L"d"}), 0);

  std::vector<std::wstring> functions;
  for (const std::wstring& call : os.CallTexts()) {
    functions.push_back(call.substr(0, call.find(L'(')));
  }
  const std::vector<std::wstring> expected = {
      L"GetCurrentProcess", L"OpenProcessToken", L"GetTokenInformation",
      L"CloseHandle",       L"RegOpenKeyExW",    L"RegQueryValueExW",
      L"RegQueryValueExW",  L"RegCloseKey",      L"RegOpenKeyExW",
      L"RegSetValueExW",    L"RegCloseKey",      L"RegOpenKeyExW",
      L"RegSetValueExW",    L"RegCloseKey"};
  EXPECT_EQ(functions, expected);
}

TEST(CommandLineTest, UnelevatedRunPrintsOnlyTheRefusalAndReadsNoRegistry) {
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.SetElevated(false);
  const fake::Registry before = os.registry();

  EXPECT_EQ(RunWith({L"d"}), 1);

  EXPECT_EQ(os.Output(), expected::kRunAsAdministrator);
  EXPECT_EQ(os.registry(), before);
  for (const std::wstring& call : os.CallTexts()) {
    EXPECT_NE(call.rfind(L"Reg", 0), 0u) << call;
  }
}

TEST(CommandLineTest, RefusedReleaseStopsBeforeTheSwitch) {
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.SetString(View::k32, fake::kVersionKey, L"ReleaseId", L"1511");

  EXPECT_EQ(RunWith({L"e"}), 1);

  EXPECT_EQ(os.Output(), L"\nError: Version number must be more than 1607: 1511\n");
  EXPECT_EQ(os.calls().back().text, L"RegCloseKey(#257)");
  EXPECT_EQ(os.calls().size(), 8u) << "no platform key was opened";
}

TEST(CommandLineTest, FailingSwitchEndsWithItsTextAlone) {
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.SetDword(View::k64, kPlatformKey, kValueName, 0);

  EXPECT_EQ(RunWith({L"e"}), 1);

  EXPECT_EQ(os.Output(), expected::kCannotDeleteValue32);
  EXPECT_FALSE(os.GetValue(View::k64, kPlatformKey, kValueName));
}

}  // namespace
}  // namespace torvane
