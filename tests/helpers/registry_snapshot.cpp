#include "registry_snapshot.h"

#include <sddl.h>

#include "win32.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <map>
#include <set>

namespace registry_snapshot {
namespace {

using win32::Hex;
using win32::HexText;
using win32::Unhex;
using win32::UnhexText;

// A file of an earlier layout, without classes, SACLs or labels, would put
// back less than a key had.
constexpr wchar_t kHeader[] = L"torvane registry snapshot 2";
constexpr wchar_t kEnd[] = L"end";

bool IsSddl(const std::wstring& sddl) {
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(
             sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr) != 0;
}

bool ParseEntry(const Fields& line, Entry* entry) {
  if (line.size() < 3 || !ParseView(line[1], &entry->view)) return false;
  entry->kind = line[0];
  entry->view_text = line[1];
  entry->path = line[2];
  if (entry->kind == L"absent" || entry->kind == L"tree") {
    return line.size() == 3;
  }
  if (entry->kind == L"key") {
    return line.size() == 4 && UnhexText(line[3], &entry->name);
  }
  if (entry->kind == L"value") {
    if (line.size() != 6) return false;
    wchar_t* end = nullptr;
    entry->type = static_cast<DWORD>(std::wcstoul(line[4].c_str(), &end, 10));
    return !line[4].empty() && *end == L'\0' &&
           UnhexText(line[3], &entry->name) && Unhex(line[5], &entry->data);
  }
  if (entry->kind == L"novalue") {
    return line.size() == 4 && UnhexText(line[3], &entry->name);
  }
  if (entry->kind == L"security" || entry->kind == L"sacl" ||
      entry->kind == L"label") {
    if (line.size() != 4) return false;
    entry->sddl = line[3];
    if (entry->kind == L"security") {
      return !entry->sddl.empty() && IsSddl(entry->sddl);
    }
    std::vector<BYTE> descriptor;
    return Unhex(entry->sddl, &descriptor) && !descriptor.empty() &&
           IsValidSecurityDescriptor(descriptor.data());
  }
  return false;
}

}  // namespace

bool ReadLines(const wchar_t* path, std::vector<Fields>* lines) {
  FILE* file = _wfopen(path, L"rb");
  if (file == nullptr) return false;
  std::string bytes;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.append(chunk, got);
  }
  std::fclose(file);
  const std::wstring text = win32::FromUtf8(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    Fields fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t tab = line.find(L'\t', from);
      fields.push_back(line.substr(from, tab - from));
      if (tab == std::wstring::npos) break;
      from = tab + 1;
    }
    lines->push_back(fields);
  }
  return true;
}

bool NameLess(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()),
                              TRUE) == CSTR_LESS_THAN;
}

bool ParseView(const std::wstring& text, REGSAM* view) {
  if (text == L"64") {
    *view = KEY_WOW64_64KEY;
  } else if (text == L"32") {
    *view = KEY_WOW64_32KEY;
  } else {
    return false;
  }
  return true;
}

Writer::Writer() { Line({kHeader}); }

void Writer::Absent(const std::wstring& view,
                    const std::wstring& first_missing) {
  Line({L"absent", view, first_missing});
}

LONG Writer::Tree(const std::wstring& view, const std::wstring& path,
                  const ReadKey& read) {
  Line({L"tree", view, path});
  return Key(view, path, read);
}

void Writer::SavedValue(const std::wstring& view, const std::wstring& path,
                        const Value& value) {
  Line({L"value", view, path, HexText(value.name), std::to_wstring(value.type),
        Hex(value.data.data(), value.data.size())});
}

void Writer::NoValue(const std::wstring& view, const std::wstring& path,
                     const std::wstring& name) {
  Line({L"novalue", view, path, HexText(name)});
}

void Writer::Security(const std::wstring& view, const std::wstring& path,
                      const std::wstring& sddl) {
  Line({L"security", view, path, sddl});
}

std::string Writer::Finish() {
  Line({kEnd, std::to_wstring(lines_)});
  return text_;
}

// A key's security lines follow those of every key below it; a restore,
// which sets security last and in reverse, so sets a key's own before its
// children's, and each key's own in this order:
// its SACL first (under Wine that also carries the label), then its label,
// then owner, group and DACL, which may shut Administrators out.
LONG Writer::Key(const std::wstring& view, const std::wstring& path,
                 const ReadKey& read) {
  KeyContent content;
  LONG result = read(path, &content);
  if (result != ERROR_SUCCESS) return result;
  Line({L"key", view, path, HexText(content.class_name)});
  std::sort(content.values.begin(), content.values.end(),
            [](const Value& a, const Value& b) { return NameLess(a.name, b.name); });
  for (const Value& value : content.values) SavedValue(view, path, value);
  std::sort(content.subkeys.begin(), content.subkeys.end(), NameLess);
  for (const std::wstring& child : content.subkeys) {
    result = Key(view, path + L"\\" + child, read);
    if (result != ERROR_SUCCESS) return result;
  }
  Security(view, path, content.security);
  Line({L"label", view, path, content.label});
  Line({L"sacl", view, path, content.sacl});
  return ERROR_SUCCESS;
}

void Writer::Line(const Fields& fields) {
  std::wstring line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += (i == 0 ? L"" : L"\t") + fields[i];
  }
  text_ += win32::ToUtf8(line + L"\n");
  ++lines_;
}

bool ReadSnapshot(const wchar_t* path, std::vector<Entry>* entries) {
  std::vector<Fields> lines;
  if (!ReadLines(path, &lines) || lines.size() < 2 ||
      lines.front() != Fields{kHeader} ||
      lines.back() != Fields{kEnd, std::to_wstring(lines.size() - 1)}) {
    return false;
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    Entry entry;
    if (!ParseEntry(lines[i], &entry)) return false;
    entries->push_back(entry);
  }
  return true;
}

namespace {

using registry_access::Reach;

// The key itself where it exists, else the highest of its parents that is
// missing, but never a key directly below HKEY_LOCAL_MACHINE.
std::wstring FirstMissing(REGSAM view, const std::wstring& path) {
  std::wstring missing = path;
  for (;;) {
    const std::size_t cut = missing.rfind(L'\\');
    if (cut == std::wstring::npos) return missing;
    const std::wstring parent = missing.substr(0, cut);
    if (parent.find(L'\\') == std::wstring::npos ||
        registry_access::Exists(view, parent)) {
      return missing;
    }
    missing = parent;
  }
}

// One key of a saved tree, as the registry lists it.
LONG ReadKeyContent(REGSAM view, const std::wstring& path,
                    KeyContent* content) {
  using registry_access::GetSecurityText;
  win32::UniqueKey key;
  LONG result = registry_access::OpenExisting(
      view, path, KEY_READ | ACCESS_SYSTEM_SECURITY, key.put());
  if (result != ERROR_SUCCESS) return result;
  result = registry_access::KeyClass(key.get(), &content->class_name);
  if (result != ERROR_SUCCESS) return result;
  std::vector<std::wstring> names;
  result = registry_access::ValueNames(key.get(), &names);
  if (result != ERROR_SUCCESS) return result;
  for (const std::wstring& name : names) {
    Value value{name, REG_NONE, {}};
    result = registry_access::ReadValue(key.get(), name, &value.type,
                                        &value.data);
    if (result != ERROR_SUCCESS) return result;
    content->values.push_back(value);
  }
  result = registry_access::SubkeyNames(key.get(), &content->subkeys);
  if (result == ERROR_SUCCESS) {
    result = GetSecurityText(key.get(), registry_access::kSavedParts,
                             &content->security);
  }
  if (result == ERROR_SUCCESS) {
    result = GetSecurityText(key.get(), registry_access::kSacl,
                             &content->sacl);
  }
  if (result == ERROR_SUCCESS) {
    result = GetSecurityText(key.get(), registry_access::kLabel,
                             &content->label);
  }
  return result;
}

LONG SaveValues(Writer* saved, const std::wstring& view_text, REGSAM view,
                const std::wstring& path, const Fields& names) {
  win32::UniqueKey key;
  LONG result = registry_access::OpenExisting(view, path, KEY_READ, key.put());
  if (result != ERROR_SUCCESS) return result;
  for (const std::wstring& name : names) {
    Value value{name, REG_NONE, {}};
    result = registry_access::ReadValue(key.get(), name, &value.type,
                                        &value.data);
    if (result == ERROR_FILE_NOT_FOUND) {
      saved->NoValue(view_text, path, name);
      continue;
    }
    if (result != ERROR_SUCCESS) return result;
    saved->SavedValue(view_text, path, value);
  }
  std::wstring sddl;
  result = registry_access::GetSecurityText(
      key.get(), registry_access::kSavedParts, &sddl);
  if (result == ERROR_SUCCESS) saved->Security(view_text, path, sddl);
  return result;
}

// Per saved key, by view and path, the names of its values.
using SavedKeys = std::map<std::wstring, std::set<std::wstring, NameOrder>,
                           NameOrder>;

std::wstring Where(const std::wstring& view_text, const std::wstring& path) {
  return view_text + L" " + path;
}

// Removes below and in an existing saved key whatever the snapshot does
// not hold: keys and values a run added.
LONG Prune(const Reach& reach, const SavedKeys& saved,
           const std::wstring& view_text, REGSAM view,
           const std::wstring& path) {
  std::vector<std::wstring> values;
  std::vector<std::wstring> children;
  {
    win32::UniqueKey key;
    LONG result =
        registry_access::OpenExisting(view, path, KEY_READ, key.put());
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    result = registry_access::ValueNames(key.get(), &values);
    if (result == ERROR_SUCCESS) {
      result = registry_access::SubkeyNames(key.get(), &children);
    }
    if (result != ERROR_SUCCESS) return result;
  }
  const auto& kept = saved.at(Where(view_text, path));
  for (const std::wstring& value : values) {
    if (kept.count(value) != 0) continue;
    const LONG result = registry_access::DeleteValue(reach, view, path, value);
    if (result != ERROR_SUCCESS) return result;
  }
  for (const std::wstring& child : children) {
    const std::wstring below = path + L"\\" + child;
    const LONG result =
        saved.count(Where(view_text, below)) != 0
            ? Prune(reach, saved, view_text, view, below)
            : registry_access::DeleteTree(reach, view, below);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

// A key's class is given only as the key is made: a saved key that a run
// deleted and made anew, of another class, is made again, and the values
// and keys below it are then put back from the snapshot.
LONG PutKeyBack(const Reach& reach, REGSAM view, const std::wstring& path,
                const std::wstring& class_name) {
  std::wstring now;
  if (registry_access::ReadClass(view, path, &now) == ERROR_SUCCESS &&
      now != class_name) {
    const LONG result = registry_access::DeleteTree(reach, view, path);
    if (result != ERROR_SUCCESS) return result;
  }
  return registry_access::CreateKey(view, path, 0, class_name);
}

}  // namespace

std::optional<Failure> Save(const wchar_t* targets, const wchar_t* snapshot) {
  std::vector<Fields> lines;
  if (!ReadLines(targets, &lines)) return Failure{L"reading the targets", 0};
  Writer saved;
  for (const Fields& line : lines) {
    REGSAM view = 0;
    LONG result = ERROR_INVALID_DATA;
    if (line.size() < 3 || !ParseView(line[1], &view)) {
      result = ERROR_INVALID_DATA;
    } else if (line[0] == L"tree" && line.size() == 3) {
      if (!registry_access::Exists(view, line[2])) {
        saved.Absent(line[1], FirstMissing(view, line[2]));
        result = ERROR_SUCCESS;
      } else {
        result = saved.Tree(
            line[1], line[2],
            [view](const std::wstring& path, KeyContent* content) {
              return ReadKeyContent(view, path, content);
            });
      }
    } else if (line[0] == L"values") {
      result = SaveValues(&saved, line[1], view, line[2],
                          Fields(line.begin() + 3, line.end()));
    }
    if (result != ERROR_SUCCESS) return Failure{L"save " + line[0], result};
  }
  // Only a whole snapshot is left behind: one cut short must not be
  // restored from.
  const std::string text = saved.Finish();
  FILE* out = _wfopen(snapshot, L"wb");
  if (out == nullptr) return Failure{L"writing the snapshot", 0};
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    _wremove(snapshot);
    return Failure{L"writing the snapshot", 0};
  }
  return std::nullopt;
}

std::optional<Failure> Restore(const Reach& reach,
                               const std::vector<Entry>& entries) {
  SavedKeys saved;
  for (const Entry& entry : entries) {
    if (entry.kind == L"key") saved[Where(entry.view_text, entry.path)];
    if (entry.kind == L"value") {
      saved[Where(entry.view_text, entry.path)].insert(entry.name);
    }
  }
  // Security goes on last, when nothing more is to be changed below it.
  std::vector<const Entry*> security;
  for (const Entry& entry : entries) {
    LONG result = ERROR_SUCCESS;
    if (entry.kind == L"absent") {
      result = registry_access::DeleteTree(reach, entry.view, entry.path);
    } else if (entry.kind == L"tree") {
      result = Prune(reach, saved, entry.view_text, entry.view, entry.path);
    } else if (entry.kind == L"key") {
      result = PutKeyBack(reach, entry.view, entry.path, entry.name);
    } else if (entry.kind == L"value") {
      result = registry_access::SetValue(reach, entry.view, entry.path,
                                         entry.name, entry.type, entry.data);
    } else if (entry.kind == L"novalue") {
      result = registry_access::DeleteValue(reach, entry.view, entry.path,
                                            entry.name);
    } else {
      security.push_back(&entry);
    }
    if (result != ERROR_SUCCESS) {
      return Failure{
          L"restore " + entry.kind + L" " + Where(entry.view_text, entry.path),
          result};
    }
  }
  for (auto it = security.rbegin(); it != security.rend(); ++it) {
    const Entry& entry = **it;
    const SECURITY_INFORMATION parts =
        entry.kind == L"sacl"    ? registry_access::kSacl
        : entry.kind == L"label" ? registry_access::kLabel
                                 : registry_access::kSavedParts;
    std::wstring now;
    LONG result =
        registry_access::ReadSecurity(entry.view, entry.path, parts, &now);
    if (result != ERROR_SUCCESS || now != entry.sddl) {
      result = registry_access::SetSecurity(reach, entry.view, entry.path,
                                            entry.sddl, parts);
    }
    if (result != ERROR_SUCCESS) {
      return Failure{
          L"restore " + entry.kind + L" " + Where(entry.view_text, entry.path),
          result};
    }
  }
  return std::nullopt;
}

}  // namespace registry_snapshot
