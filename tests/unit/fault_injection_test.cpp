// Fails every boundary call of a whole run in turn and checks what must hold
// whatever fails: a status of 0 or 1, at most one error text, no handle left
// open, and nothing but closing once a call has failed.

#include <gtest/gtest.h>

#include <functional>

#include "app/command_line.h"
#include "tests/unit/expected_texts.h"
#include "tests/unit/fake_os.h"

namespace torvane {
namespace {

using fake::FakeOs;
using fake::kPlatformKey;
using fake::kValueName;
using fake::View;

struct Scenario {
  const char* name;
  const wchar_t* argument;
  std::function<void(FakeOs&)> set_up;
};

struct Outcome {
  int status = -1;
  std::vector<fake::Call> calls;
  std::vector<std::wstring> messages;
  fake::Registry registry;
  std::size_t open_handles = 0;
};

Outcome RunScenario(const Scenario& scenario, std::optional<std::size_t> fail) {
  FakeOs os;
  fake::SetUpStockMachine(os);
  scenario.set_up(os);
  if (fail) {
    os.FailCall(*fail);
  }
  const wchar_t* argv[] = {L"torvane.exe", scenario.argument, nullptr};
  Outcome outcome;
  outcome.status = RunCommandLine(2, argv);
  outcome.calls = os.calls();
  outcome.messages = os.messages();
  outcome.registry = os.registry();
  outcome.open_handles = os.OpenHandles();
  return outcome;
}

bool IsClose(const fake::Call& call) {
  return call.text.rfind(L"RegCloseKey(", 0) == 0 ||
         call.text.rfind(L"CloseHandle(", 0) == 0;
}

std::size_t ErrorTexts(const std::vector<std::wstring>& messages) {
  std::size_t count = 0;
  for (const std::wstring& message : messages) {
    count += message.rfind(L"\nError: ", 0) == 0 ? 1 : 0;
  }
  return count;
}

class FaultInjectionTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjectionTest, EveryFailingCallEndsTheRunCleanly) {
  const Scenario& scenario = GetParam();
  const Outcome baseline = RunScenario(scenario, std::nullopt);
  ASSERT_EQ(baseline.status, 0);
  ASSERT_EQ(baseline.messages.back(), expected::kRestartWindows);

  std::size_t injected = 0;
  for (std::size_t fail = 0; fail < baseline.calls.size(); ++fail) {
    const Outcome run = RunScenario(scenario, fail);
    const fake::Call& failed = run.calls.at(fail);
    SCOPED_TRACE(testing::Message() << "failing call " << fail);
    EXPECT_TRUE(run.status == 0 || run.status == 1);
    EXPECT_LE(ErrorTexts(run.messages), 1u);
    EXPECT_EQ(run.open_handles, 0u);
    for (const fake::Call& call : run.calls) {
      EXPECT_FALSE(call.bad_handle);
    }
    if (!failed.can_fail) {
      continue;
    }
    ASSERT_TRUE(failed.failed);
    ++injected;

    if (IsClose(failed)) {
      // Close results are ignored: the run is the same as without a fault.
      EXPECT_EQ(run.status, baseline.status);
      EXPECT_EQ(run.messages, baseline.messages);
      EXPECT_EQ(run.registry, baseline.registry);
      EXPECT_EQ(run.calls.size(), baseline.calls.size());
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ErrorTexts(run.messages), 1u);
    EXPECT_EQ(run.messages.size(), 1u) << "no confirmation, no closing notice";
    for (std::size_t later = fail; later < run.calls.size(); ++later) {
      EXPECT_FALSE(run.calls[later].changed_registry) << "call " << later;
      if (later > fail) {
        EXPECT_TRUE(IsClose(run.calls[later])) << "a later step ran";
      }
    }
  }
  EXPECT_EQ(injected, baseline.calls.size() - 1) << "all but GetCurrentProcess";
}

void ValuePresent(FakeOs& os) {
  for (const View view : {View::k64, View::k32}) {
    os.SetDword(view, kPlatformKey, kValueName, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultInjectionTest,
    ::testing::Values(Scenario{"DisableValueAbsent", L"d", [](FakeOs&) {}},
                      Scenario{"DisableValuePresent", L"D", ValuePresent},
                      Scenario{"EnableValuePresent", L"e", ValuePresent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane
