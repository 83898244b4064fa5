#include "tests/helpers/registry_snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using registry_snapshot::KeyContent;
using registry_snapshot::Value;

Value Dword(const wchar_t* name, BYTE low) {
  return Value{name, REG_DWORD, {low, 0, 0, 0}};
}

// The registry's names sort by their uppercase form: '_' (0x5F) comes
// after every letter, which a lowercase comparison (as _wcsicmp makes) puts
// it before, and "C" among the lowercase names, where an ordinal
// comparison puts it first.
TEST(RegistrySnapshot, ListsValuesAndSubkeysSortedAsTheRegistryComparesNames) {
  const std::map<std::wstring, KeyContent> registry = {
      {L"K",
       {L"c",
        {Dword(L"_", 4), Dword(L"C", 3), Dword(L"b", 2), Dword(L"a", 1)},
        {L"_k", L"Kb", L"ka"},
        L"O:BAG:SYD:(A;;KA;;;BA)",
        L"0100", L"0200"}},
      {L"K\\_k", {L"", {}, {}, L"O:BA", L"00", L"00"}},
      {L"K\\Kb", {L"", {}, {}, L"O:BA", L"00", L"00"}},
      {L"K\\ka", {L"", {}, {}, L"O:BA", L"00", L"00"}},
  };
  registry_snapshot::Writer writer;
  const LONG result = writer.Tree(
      L"64", L"K", [&](const std::wstring& path, KeyContent* content) {
        *content = registry.at(path);
        return ERROR_SUCCESS;
      });
  ASSERT_EQ(result, ERROR_SUCCESS);
  EXPECT_EQ(writer.Finish(),
            "torvane registry snapshot 2\n"
            "tree\t64\tK\n"
            "key\t64\tK\t6300\n"
            "value\t64\tK\t6100\t4\t01000000\n"
            "value\t64\tK\t6200\t4\t02000000\n"
            "value\t64\tK\t4300\t4\t03000000\n"
            "value\t64\tK\t5f00\t4\t04000000\n"
            "key\t64\tK\\ka\t\n"
            "security\t64\tK\\ka\tO:BA\n"
            "label\t64\tK\\ka\t00\n"
            "sacl\t64\tK\\ka\t00\n"
            "key\t64\tK\\Kb\t\n"
            "security\t64\tK\\Kb\tO:BA\n"
            "label\t64\tK\\Kb\t00\n"
            "sacl\t64\tK\\Kb\t00\n"
            "key\t64\tK\\_k\t\n"
            "security\t64\tK\\_k\tO:BA\n"
            "label\t64\tK\\_k\t00\n"
            "sacl\t64\tK\\_k\t00\n"
            "security\t64\tK\tO:BAG:SYD:(A;;KA;;;BA)\n"
            "label\t64\tK\t0200\n"
            "sacl\t64\tK\t0100\n"
            "end\t22\n");
}

}  // namespace
