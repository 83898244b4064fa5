#include "switch/set_frame_server_mode.h"

#include <gtest/gtest.h>

#include "tests/unit/expected_texts.h"
#include "tests/unit/fake_os.h"

namespace torvane {
namespace {

using fake::FakeOs;
using fake::kPlatformKey;
using fake::kValueName;
using fake::View;

const std::wstring kPath64 =
    L"SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform";
const std::wstring kPath32 =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform";

const fake::Value kDisabled{REG_DWORD, {0, 0, 0, 0}};

class SetFrameServerModeTest : public ::testing::Test {
 protected:
  SetFrameServerModeTest() { fake::SetUpStockMachine(os_); }

  std::optional<fake::Value> ValueIn(View view) const {
    return os_.GetValue(view, kPlatformKey, kValueName);
  }

  FakeOs os_;
};

TEST_F(SetFrameServerModeTest, DisableWritesDwordZeroIn64ThenIn32BitView) {
  EXPECT_EQ(SetFrameServerMode(false), 0);

  const std::vector<std::wstring> expected = {
      L"RegOpenKeyExW(HKLM, " + kPath64 + L", 0, 0xF013F)",
      L"RegSetValueExW(#256, EnableFrameServerMode, 0, 4, [00 00 00 00], 4)",
      L"RegCloseKey(#256)",
      L"RegOpenKeyExW(HKLM, " + kPath32 + L", 0, 0xF023F)",
      L"RegSetValueExW(#257, EnableFrameServerMode, 0, 4, [00 00 00 00], 4)",
      L"RegCloseKey(#257)",
  };
  EXPECT_EQ(os_.CallTexts(), expected);
  EXPECT_EQ(ValueIn(View::k64), kDisabled);
  EXPECT_EQ(ValueIn(View::k32), kDisabled);
  EXPECT_TRUE(os_.messages().empty());
  EXPECT_EQ(os_.OpenHandles(), 0u);
}

TEST_F(SetFrameServerModeTest, DisableOverwritesAnyEarlierValueAndRepeats) {
  os_.SetDword(View::k64, kPlatformKey, kValueName, 1);
  os_.SetString(View::k32, kPlatformKey, kValueName, L"1");

  EXPECT_EQ(SetFrameServerMode(false), 0);
  EXPECT_EQ(SetFrameServerMode(false), 0);

  EXPECT_EQ(ValueIn(View::k64), kDisabled);
  EXPECT_EQ(ValueIn(View::k32), kDisabled);
}

TEST_F(SetFrameServerModeTest, EnableDeletesTheValueIn64ThenIn32BitView) {
  os_.SetDword(View::k64, kPlatformKey, kValueName, 0);
  os_.SetDword(View::k32, kPlatformKey, kValueName, 0);

  EXPECT_EQ(SetFrameServerMode(true), 0);

  const std::vector<std::wstring> expected = {
      L"RegOpenKeyExW(HKLM, " + kPath64 + L", 0, 0xF013F)",
      L"RegDeleteValueW(#256, EnableFrameServerMode)",
      L"RegCloseKey(#256)",
      L"RegOpenKeyExW(HKLM, " + kPath32 + L", 0, 0xF023F)",
      L"RegDeleteValueW(#257, EnableFrameServerMode)",
      L"RegCloseKey(#257)",
  };
  EXPECT_EQ(os_.CallTexts(), expected);
  EXPECT_FALSE(ValueIn(View::k64));
  EXPECT_FALSE(ValueIn(View::k32));
  EXPECT_TRUE(os_.messages().empty());
}

TEST_F(SetFrameServerModeTest, EnableWithTheValueAbsentIn64BitViewStopsThere) {
  os_.SetDword(View::k32, kPlatformKey, kValueName, 0);

  EXPECT_EQ(SetFrameServerMode(true), 1);

  EXPECT_EQ(os_.messages(), std::vector<std::wstring>{expected::kCannotDeleteValue64});
  EXPECT_EQ(os_.calls().size(), 3u) << "the 32-bit view is not touched";
  EXPECT_EQ(os_.calls().back().text, L"RegCloseKey(#256)");
  EXPECT_EQ(ValueIn(View::k32), kDisabled);
}

TEST_F(SetFrameServerModeTest, EnableWithTheValueAbsentIn32BitViewKeepsThe64BitChange) {
  os_.SetDword(View::k64, kPlatformKey, kValueName, 0);

  EXPECT_EQ(SetFrameServerMode(true), 1);

  EXPECT_EQ(os_.messages(), std::vector<std::wstring>{expected::kCannotDeleteValue32});
  EXPECT_FALSE(ValueIn(View::k64));
  EXPECT_EQ(os_.OpenHandles(), 0u);
}

struct MissingKeyCase {
  const char* name;
  View missing;
  bool enable;
  const wchar_t* message;
  std::size_t calls;
};

class SetFrameServerModeMissingKeyTest
    : public ::testing::TestWithParam<MissingKeyCase> {};

TEST_P(SetFrameServerModeMissingKeyTest, PrintsTheOpenTextAndNeverCreatesTheKey) {
  const MissingKeyCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  for (const View view : {View::k64, View::k32}) {
    os.SetDword(view, kPlatformKey, kValueName, 0);
  }
  os.DeleteKey(c.missing, kPlatformKey);

  EXPECT_EQ(SetFrameServerMode(c.enable), 1);

  EXPECT_EQ(os.messages(), std::vector<std::wstring>{c.message});
  EXPECT_EQ(os.calls().size(), c.calls);
  EXPECT_FALSE(os.HasKey(c.missing, kPlatformKey));
  EXPECT_EQ(os.OpenHandles(), 0u);
  if (c.missing == View::k32) {
    EXPECT_EQ(os.GetValue(View::k64, kPlatformKey, kValueName).has_value(),
              !c.enable)
        << "the 64-bit view was changed before the 32-bit one failed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, SetFrameServerModeMissingKeyTest,
    ::testing::Values(
        MissingKeyCase{"Disable64", View::k64, false, expected::kCannotOpenPlatformKey64, 1},
        MissingKeyCase{"Enable64", View::k64, true, expected::kCannotOpenPlatformKey64, 1},
        MissingKeyCase{"Disable32", View::k32, false, expected::kCannotOpenPlatformKey32, 4},
        MissingKeyCase{"Enable32", View::k32, true, expected::kCannotOpenPlatformKey32, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeniedCase {
  const char* name;
  View read_only;
  bool enable;
  const wchar_t* message;
};

class SetFrameServerModeDeniedTest
    : public ::testing::TestWithParam<DeniedCase> {};

// A user who may read but not change the platform key cannot open it for
// full access, and each view reports that on its own.
TEST_P(SetFrameServerModeDeniedTest, ReadOnlyKeyGivesItsOpenText) {
  const DeniedCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.CreateKey(c.read_only, kPlatformKey, /*read_only=*/true);
  os.SetDword(View::k64, kPlatformKey, kValueName, 0);
  os.SetDword(View::k32, kPlatformKey, kValueName, 0);

  EXPECT_EQ(SetFrameServerMode(c.enable), 1);
  EXPECT_EQ(os.messages(), std::vector<std::wstring>{c.message});
  EXPECT_EQ(os.GetValue(c.read_only, kPlatformKey, kValueName), kDisabled);
}

INSTANTIATE_TEST_SUITE_P(
    Views, SetFrameServerModeDeniedTest,
    ::testing::Values(
        DeniedCase{"Disable64", View::k64, false, expected::kCannotOpenPlatformKey64},
        DeniedCase{"Enable32", View::k32, true, expected::kCannotOpenPlatformKey32}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteFailureCase {
  const char* name;
  std::size_t failing_call;  // 1: the 64-bit write, 4: the 32-bit write
  bool enable;
  const wchar_t* message;
};

class SetFrameServerModeWriteFailureTest
    : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(SetFrameServerModeWriteFailureTest, PrintsThatViewsTextAndClosesTheKey) {
  const WriteFailureCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.SetDword(View::k64, kPlatformKey, kValueName, 0);
  os.SetDword(View::k32, kPlatformKey, kValueName, 0);
  os.FailCall(c.failing_call);

  EXPECT_EQ(SetFrameServerMode(c.enable), 1);

  EXPECT_EQ(os.messages(), std::vector<std::wstring>{c.message});
  EXPECT_EQ(os.calls().size(), c.failing_call + 2);
  EXPECT_EQ(os.calls().back().text.rfind(L"RegCloseKey(", 0), 0u);
  EXPECT_EQ(os.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Views, SetFrameServerModeWriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"Write64", 1, false, expected::kCannotCreateValue64},
        WriteFailureCase{"Delete64", 1, true, expected::kCannotDeleteValue64},
        WriteFailureCase{"Write32", 4, false, expected::kCannotCreateValue32},
        WriteFailureCase{"Delete32", 4, true, expected::kCannotDeleteValue32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane
