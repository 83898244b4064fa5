#include "app/check_elevation.h"

#include <gtest/gtest.h>

#include "tests/unit/expected_texts.h"
#include "tests/unit/fake_os.h"

namespace torvane {
namespace {

using fake::FakeOs;

const std::wstring kOpenToken = L"OpenProcessToken(current process, 8)";
const std::wstring kQueryElevation = L"GetTokenInformation(#256, 20, ptr, 4, 4)";

TEST(CheckElevationTest, ElevatedTokenPassesSilentlyAndIsClosed) {
  FakeOs os;
  os.SetElevated(true);

  EXPECT_EQ(CheckElevation(), 0);

  const std::vector<std::wstring> expected = {
      L"GetCurrentProcess()", kOpenToken, kQueryElevation, L"CloseHandle(#256)"};
  EXPECT_EQ(os.CallTexts(), expected);
  EXPECT_TRUE(os.messages().empty());
  EXPECT_EQ(os.OpenHandles(), 0u);
}

struct RefusalCase {
  const char* name;
  bool elevated;
  const wchar_t* failing_function;  // null: nothing fails
  std::vector<std::wstring> calls;
};

class CheckElevationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Any doubt counts as not elevated.
TEST_P(CheckElevationRefusalTest, PrintsTheRefusalAndClosesWhatWasOpened) {
  const RefusalCase& c = GetParam();
  FakeOs os;
  os.SetElevated(c.elevated);
  if (c.failing_function != nullptr) {
    os.FailFunction(c.failing_function);
  }

  EXPECT_EQ(CheckElevation(), 1);

  EXPECT_EQ(os.CallTexts(), c.calls);
  EXPECT_EQ(os.messages(), std::vector<std::wstring>{expected::kRunAsAdministrator});
  EXPECT_EQ(os.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, CheckElevationRefusalTest,
    ::testing::Values(
        RefusalCase{"Limited", false, nullptr,
                    {L"GetCurrentProcess()", kOpenToken, kQueryElevation,
                     L"CloseHandle(#256)"}},
        RefusalCase{"TokenNotOpened", true, L"OpenProcessToken",
                    {L"GetCurrentProcess()", kOpenToken}},
        RefusalCase{"ElevationNotRead", true, L"GetTokenInformation",
                    {L"GetCurrentProcess()", kOpenToken, kQueryElevation,
                     L"CloseHandle(#256)"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane
