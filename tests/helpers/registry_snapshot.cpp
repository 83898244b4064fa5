#include "registry_snapshot.h"

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace registry_snapshot {
namespace {

// A file of an earlier layout, without classes, SACLs or labels, would put
// back less than a key had.
constexpr wchar_t kHeader[] = L"torvane registry snapshot 2";
constexpr wchar_t kEnd[] = L"end";

bool IsSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  LocalFree(descriptor);
  return true;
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

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size);
  return out;
}

std::wstring Hex(const BYTE* data, std::size_t size) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::wstring HexText(const std::wstring& text) {
  return Hex(reinterpret_cast<const BYTE*>(text.data()),
             text.size() * sizeof(wchar_t));
}

bool Unhex(const std::wstring& hex, std::vector<BYTE>* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    wchar_t* end = nullptr;
    const std::wstring pair = hex.substr(i, 2);
    const unsigned long byte = std::wcstoul(pair.c_str(), &end, 16);
    if (*end != L'\0') return false;
    out->push_back(static_cast<BYTE>(byte));
  }
  return true;
}

bool UnhexText(const std::wstring& hex, std::wstring* out) {
  std::vector<BYTE> bytes;
  if (!Unhex(hex, &bytes) || bytes.size() % 2 != 0) return false;
  out->assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  return true;
}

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
  const std::wstring text = FromUtf8(bytes);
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
  text_ += ToUtf8(line + L"\n");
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

}  // namespace registry_snapshot
