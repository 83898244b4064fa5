#include "windows_release/check_windows_release.h"

#include <gtest/gtest.h>

#include "windows_release/release_number.h"
#include "tests/unit/expected_texts.h"
#include "tests/unit/fake_os.h"

namespace torvane {
namespace {

using fake::FakeOs;
using fake::kVersionKey;
using fake::View;

fake::Value Utf16Bytes(const std::wstring& units, DWORD type = REG_SZ) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(units.data());
  return {type, std::vector<BYTE>(bytes, bytes + units.size() * sizeof(wchar_t))};
}

class CheckWindowsReleaseTest : public ::testing::Test {
 protected:
  CheckWindowsReleaseTest() { fake::SetUpStockMachine(os_); }

  void SetOwnView(const std::wstring& name, const std::wstring& text) {
    os_.SetString(View::k32, kVersionKey, name, text);
  }

  FakeOs os_;
};

TEST_F(CheckWindowsReleaseTest, ReadsBothValuesWithAZeroedBufferAndClosesTheKey) {
  EXPECT_EQ(CheckWindowsRelease(), 0);

  const std::vector<std::wstring> expected = {
      L"RegOpenKeyExW(HKLM, SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion, 0, 0x20019)",
      L"RegQueryValueExW(#256, ProductName, null, null, ptr, 520)",
      L"RegQueryValueExW(#256, ReleaseId, null, null, ptr, 520)",
      L"RegCloseKey(#256)",
  };
  EXPECT_EQ(os_.CallTexts(), expected);
  EXPECT_TRUE(os_.calls()[1].buffer_zeroed);
  EXPECT_TRUE(os_.calls()[2].buffer_zeroed) << "zeroed again after ProductName";
  EXPECT_TRUE(os_.messages().empty());
  EXPECT_EQ(os_.OpenHandles(), 0u);
}

// The key is opened without a view flag, so a 32-bit process reads the
// 32-bit view's version key and nothing of the 64-bit one.
TEST_F(CheckWindowsReleaseTest, ReadsTheProcessOwnView) {
  os_.SetString(View::k64, kVersionKey, L"ProductName", L"Windows 8.1 Pro");
  EXPECT_EQ(CheckWindowsRelease(), 0);

  os_.SetString(View::k64, kVersionKey, L"ProductName", L"Windows 10 Pro");
  SetOwnView(L"ProductName", L"Windows 8.1 Pro");
  EXPECT_EQ(CheckWindowsRelease(), 1);
  EXPECT_EQ(os_.messages(), std::vector<std::wstring>{expected::kNotWindows10});
}

struct ReleaseCase {
  const char* name;
  std::wstring product;
  std::wstring release;
  int status;
  std::wstring message;  // empty when nothing is printed
};

class CheckWindowsReleaseTextTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(CheckWindowsReleaseTextTest, RefusesWithOneTextOrPassesSilently) {
  const ReleaseCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.SetString(View::k32, kVersionKey, L"ProductName", c.product);
  os.SetString(View::k32, kVersionKey, L"ReleaseId", c.release);

  EXPECT_EQ(CheckWindowsRelease(), c.status);

  if (c.message.empty()) {
    EXPECT_TRUE(os.messages().empty());
  } else {
    EXPECT_EQ(os.messages(), std::vector<std::wstring>{c.message});
  }
  EXPECT_EQ(os.calls().back().text, L"RegCloseKey(#256)");
  EXPECT_EQ(os.OpenHandles(), 0u);
}

const std::wstring kTooOld = expected::kReleaseTooOldPrefix;

INSTANTIATE_TEST_SUITE_P(
    Texts, CheckWindowsReleaseTextTest,
    ::testing::Values(
        ReleaseCase{"Lowest", L"Windows 10 Pro", L"1607", 0, L""},
        ReleaseCase{"Current", L"Windows 10 Pro", L"2009", 0, L""},
        ReleaseCase{"MarkerInside", L"Microsoft Windows 10 Enterprise", L"1709", 0, L""},
        ReleaseCase{"OneBelow", L"Windows 10 Pro", L"1606", 1, kTooOld + L"1606\n"},
        ReleaseCase{"Negative", L"Windows 10 Pro", L"-5", 1, kTooOld + L"-5\n"},
        ReleaseCase{"LeadingBlanks", L"Windows 10 Pro", L" \t 1703", 0, L""},
        ReleaseCase{"Plus", L"Windows 10 Pro", L"+1607", 0, L""},
        ReleaseCase{"TrailingLetters", L"Windows 10 Pro", L"1607a", 0, L""},
        ReleaseCase{"TrailingLettersTooOld", L"Windows 10 Pro", L"1511 (TH2)", 1, kTooOld + L"1511\n"},
        ReleaseCase{"Lowercase", L"windows 10 pro", L"2009", 1, expected::kNotWindows10},
        ReleaseCase{"OtherWindows", L"Windows 8.1 Pro", L"2009", 1, expected::kNotWindows10},
        ReleaseCase{"EmptyProduct", L"", L"2009", 1, expected::kProductNameIsEmpty},
        ReleaseCase{"EmptyRelease", L"Windows 10 Pro", L"", 1, expected::kNoVersionNumber},
        ReleaseCase{"DigitsThenLetters", L"Windows 10 Pro", L"21H2", 1, kTooOld + L"21\n"},
        ReleaseCase{"NotANumber", L"Windows 10 Pro", L"H2", 1, expected::kNoVersionNumber},
        ReleaseCase{"OnlyBlanks", L"Windows 10 Pro", L"   ", 1, expected::kNoVersionNumber},
        ReleaseCase{"SignAlone", L"Windows 10 Pro", L"-", 1, expected::kNoVersionNumber},
        ReleaseCase{"OutOfRange", L"Windows 10 Pro", L"2147483648", 1, expected::kNoVersionNumber},
        ReleaseCase{"Lowest32Bit", L"Windows 10 Pro", L"-2147483648", 1,
                    kTooOld + L"-2147483648\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckWindowsReleaseFailureTest, MissingKeyPrintsTheOpenTextWithNothingToClose) {
  FakeOs os;
  fake::SetUpStockMachine(os);
  os.DeleteKey(View::k32, kVersionKey);

  EXPECT_EQ(CheckWindowsRelease(), 1);
  EXPECT_EQ(os.messages(), std::vector<std::wstring>{expected::kCannotOpenVersionKey});
  EXPECT_EQ(os.calls().size(), 1u);
}

struct ReadCase {
  const char* name;
  const wchar_t* value_name;
  std::optional<fake::Value> value;  // absent when the value is missing
  int status;
  const wchar_t* message;
};

class CheckWindowsReleaseReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CheckWindowsReleaseReadTest, UnreadableValueGivesThatReadsText) {
  const ReadCase& c = GetParam();
  FakeOs os;
  fake::SetUpStockMachine(os);
  if (c.value) {
    os.SetValue(View::k32, kVersionKey, c.value_name, *c.value);
  } else {
    os.RemoveValue(View::k32, kVersionKey, c.value_name);
  }

  EXPECT_EQ(CheckWindowsRelease(), c.status);
  if (c.message == nullptr) {
    EXPECT_TRUE(os.messages().empty());
  } else {
    EXPECT_EQ(os.messages(), std::vector<std::wstring>{c.message});
  }
  EXPECT_EQ(os.calls().back().text, L"RegCloseKey(#256)");
}

const std::wstring kFullProduct = std::wstring(250, L'x') + L"Windows 10";  // 260 units

INSTANTIATE_TEST_SUITE_P(
    Values, CheckWindowsReleaseReadTest,
    ::testing::Values(
        ReadCase{"ProductAbsent", L"ProductName", std::nullopt, 1, expected::kCannotReadProductName},
        ReadCase{"ReleaseAbsent", L"ReleaseId", std::nullopt, 1, expected::kCannotReadReleaseId},
        // Larger than the 520-byte buffer: the read itself fails.
        ReadCase{"ProductTooLarge", L"ProductName",
                 Utf16Bytes(kFullProduct + std::wstring(1, L'\0')), 1,
                 expected::kCannotReadProductName},
        // Fills all 260 units with no terminator: refused, never read past.
        ReadCase{"Product520BytesUnterminated", L"ProductName",
                 Utf16Bytes(kFullProduct), 1, expected::kCannotReadProductName},
        ReadCase{"Product519BytesUnterminated", L"ProductName",
                 {{REG_SZ, [] {
                     fake::Value v = Utf16Bytes(kFullProduct);
                     v.data.pop_back();
                     return v.data;
                   }()}},
                 1, expected::kCannotReadProductName},
        // 259 units and their terminator fit exactly.
        ReadCase{"Product259UnitsTerminated", L"ProductName",
                 Utf16Bytes(kFullProduct.substr(1) + std::wstring(1, L'\0')), 0,
                 nullptr},
        ReadCase{"Release520BytesUnterminated", L"ReleaseId",
                 Utf16Bytes(std::wstring(260, L'9')), 1, expected::kCannotReadReleaseId},
        // Without a terminator of its own, a short value still ends at the
        // zeroed rest of the buffer.
        ReadCase{"ReleaseUnterminatedShort", L"ReleaseId",
                 Utf16Bytes(L"1606"), 1,
                 L"\nError: Version number must be more than 1607: 1606\n"},
        // The type is not looked at: a DWORD's bytes read as text hold no
        // digits.
        ReadCase{"ReleaseStoredAsDword", L"ReleaseId",
                 {{REG_DWORD, {0x47, 0x06, 0x00, 0x00}}}, 1, expected::kNoVersionNumber}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
  const wchar_t* text;
  int status;
  int number;
};

class ParseReleaseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseReleaseNumberTest, ReadsAsStoiDoesWithoutThrowing) {
  const NumberCase& c = GetParam();
  int number = -1;
  EXPECT_EQ(ParseReleaseNumber(c.text, &number), c.status);
  EXPECT_EQ(number, c.status == 0 ? c.number : -1) << "untouched on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseReleaseNumberTest,
    ::testing::Values(NumberCase{L"1607", 0, 1607},
                      NumberCase{L"\n\v\f\r 42x", 0, 42},
                      NumberCase{L"-0", 0, 0},
                      NumberCase{L"0x10", 0, 0},
                      NumberCase{L"2147483647", 0, 2147483647},
                      NumberCase{L"-2147483648", 0, -2147483647 - 1},
                      NumberCase{L"2147483648", 1, 0},
                      NumberCase{L"-2147483649", 1, 0},
                      NumberCase{L"99999999999999999999", 1, 0},
                      NumberCase{L"", 1, 0},
                      NumberCase{L"+-1", 1, 0},
                      NumberCase{L"- 1", 1, 0},
                      NumberCase{L"x1607", 1, 0}));

}  // namespace
}  // namespace torvane
