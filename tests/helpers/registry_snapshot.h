#pragma once

// The registry fixture's files: UTF-8 lines of tab-separated fields, and
// the snapshot, the fixture's record of what a run will change, with the
// save that writes it and the restore that puts the registry back from it.
//
// Windows gives a key's values and sub-keys in no documented order ("any
// new value will have an arbitrary index"), and a value deleted and written
// again may come back at another index. The snapshot lists both sorted by
// name as the registry itself compares names, so that two snapshots of the
// same registry are the same bytes, and comparing them compares content.

#include <windows.h>

#include "registry_access.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace registry_snapshot {

using Fields = std::vector<std::wstring>;

// A file's lines, each split at its tabs, empty lines left out; false when
// it cannot be read.
bool ReadLines(const wchar_t* path, std::vector<Fields>* lines);

// Registry names are compared without regard to case, by the uppercase
// form of each UTF-16 unit: CompareStringOrdinal with bIgnoreCase.
bool NameLess(const std::wstring& a, const std::wstring& b);
struct NameOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return NameLess(a, b);
  }
};

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// What a snapshot keeps of one key of a saved tree, as the registry gave
// it, in the registry's own order.
struct KeyContent {
  std::wstring class_name;
  std::vector<Value> values;
  std::vector<std::wstring> subkeys;
  std::wstring security;  // owner, group and DACL, as SDDL
  // The SACL and the mandatory label, each a self-relative descriptor in
  // hex, as Wine's SDDL writer has no word for a label.
  std::wstring sacl;
  std::wstring label;
};

// Reads one key of a tree; any status but ERROR_SUCCESS ends the save.
using ReadKey =
    std::function<LONG(const std::wstring& path, KeyContent* content)>;

// Builds a snapshot; the file is written only once it is whole.
class Writer {
 public:
  Writer();
  // A tree that does not exist, saved as its first missing key.
  void Absent(const std::wstring& view, const std::wstring& first_missing);
  // The key, its values and every key below it, as `read` gives them.
  LONG Tree(const std::wstring& view, const std::wstring& path,
            const ReadKey& read);
  void SavedValue(const std::wstring& view, const std::wstring& path,
                  const Value& value);
  void NoValue(const std::wstring& view, const std::wstring& path,
               const std::wstring& name);
  void Security(const std::wstring& view, const std::wstring& path,
                const std::wstring& sddl);
  // The whole snapshot, closed with its count of lines.
  std::string Finish();

 private:
  LONG Key(const std::wstring& view, const std::wstring& path,
           const ReadKey& read);
  void Line(const Fields& fields);

  std::string text_;
  int lines_ = 0;
};

// A line of a snapshot, each field checked before anything is changed.
// Kinds: absent, tree, key (with its class), value, novalue, and the three
// parts of a key's security: security (owner, group, DACL), sacl, label.
struct Entry {
  std::wstring kind;
  std::wstring view_text;
  REGSAM view = 0;
  std::wstring path;
  std::wstring name;  // of a value; a key's class
  DWORD type = 0;
  std::vector<BYTE> data;
  std::wstring sddl;
};

bool ParseView(const std::wstring& text, REGSAM* view);

// The entries of a whole snapshot; false for a file that is cut short or
// is not such a snapshot.
bool ReadSnapshot(const wchar_t* path, std::vector<Entry>* entries);

// The step a save or a restore stopped at, and Windows' status, which is 0
// where the file itself could not be read or written.
struct Failure {
  std::wstring what;
  LONG code;
};

// Saves what the targets file names (tree VIEW PATH | values VIEW PATH
// NAME...) into a snapshot file, which is left behind only whole.
std::optional<Failure> Save(const wchar_t* targets, const wchar_t* snapshot);

// Puts back what the entries of a whole snapshot hold. Only what differs
// from them is changed, so a key that a run left in place stays the
// machine's own.
std::optional<Failure> Restore(const registry_access::Reach& reach,
                               const std::vector<Entry>& entries);

}  // namespace registry_snapshot
