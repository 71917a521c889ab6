// The debugging entries of an executable as llvm-dwarfdump (or readelf, for
// files llvm-dwarfdump cannot print) lists them: the independent account the
// DWARF reader's tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/command.h"

namespace testing_support {

struct OracleEntry {
  uint64_t offset = 0;
  std::string tag;  // "DW_TAG_variable", ...
  std::optional<std::string> name;
  std::optional<uint64_t> type;  // the DW_AT_type reference, as an offset in the section
};

// Undoes llvm's write_escaped: \\ \" \t \n and three-digit octal escapes.
inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c >= '0' && c <= '7' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i, 3), nullptr, 8));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The rest of line after an attribute name and the blanks that follow it, or
// no value when line is not that attribute.
inline std::optional<std::string> AttrValue(const std::string& line, const std::string& attr) {
  if (line.compare(0, attr.size(), attr) != 0 || line.size() == attr.size() ||
      (line[attr.size()] != ' ' && line[attr.size()] != '\t' && line[attr.size()] != ':')) {
    return std::nullopt;
  }
  return Trim(line.substr(attr.size()));
}

// Every entry of .debug_info in stored order (NULL entries left out).
inline std::vector<OracleEntry> DwarfdumpEntries(const std::string& path) {
  CommandOutput r = RunCommand("llvm-dwarfdump --debug-info '" + path + "'");
  EXPECT_EQ(r.status, 0) << "llvm-dwarfdump failed on " << path;
  std::vector<OracleEntry> entries;
  bool inEntry = false;
  for (const std::string& raw : Lines(r.out)) {
    if (raw.compare(0, 2, "0x") == 0) {
      size_t colon = raw.find(':');
      std::string rest = colon == std::string::npos ? "" : Trim(raw.substr(colon + 1));
      inEntry = rest.compare(0, 7, "DW_TAG_") == 0;
      if (inEntry) entries.push_back({std::stoull(raw.substr(2, colon - 2), nullptr, 16), rest, {}, {}});
      continue;
    }
    if (!inEntry) continue;
    std::string line = Trim(raw);
    if (auto v = AttrValue(line, "DW_AT_name")) {
      // ("text")
      if (v->size() >= 4 && v->compare(0, 2, "(\"") == 0) {
        entries.back().name = Unescape(v->substr(2, v->size() - 4));
      }
    } else if (auto t = AttrValue(line, "DW_AT_type")) {
      // (0x00000059 "int")
      if (t->compare(0, 3, "(0x") == 0) entries.back().type = std::stoull(t->substr(3), nullptr, 16);
    }
  }
  return entries;
}

// The same from readelf --debug-dump=info, which prints references without
// following them (llvm-dwarfdump recurses forever on a pointer cycle).
inline std::vector<OracleEntry> ReadelfEntries(const std::string& path) {
  CommandOutput r = RunCommand("readelf --debug-dump=info '" + path + "' 2>/dev/null");
  EXPECT_EQ(r.status, 0) << "readelf failed on " << path;
  std::vector<OracleEntry> entries;
  bool inEntry = false;
  for (const std::string& raw : Lines(r.out)) {
    std::string line = Trim(raw);
    // " <1><1e>: Abbrev Number: 2 (DW_TAG_variable)"
    size_t tag = line.find("(DW_TAG_");
    if (line.find("Abbrev Number:") != std::string::npos) {
      inEntry = tag != std::string::npos;
      if (inEntry) {
        size_t open = line.find("><") + 2;
        entries.push_back({std::stoull(line.substr(open), nullptr, 16),
                           line.substr(tag + 1, line.size() - tag - 2), {}, {}});
      }
      continue;
    }
    if (!inEntry || line.empty() || line[0] != '<') continue;
    // "<1f>   DW_AT_name        : good"
    line = Trim(line.substr(line.find('>') + 1));
    if (auto v = AttrValue(line, "DW_AT_name")) {
      std::string text = Trim(v->substr(1));
      size_t indirect = text.find("): ");
      if (text.compare(0, 9, "(indirect") == 0 && indirect != std::string::npos) {
        text = text.substr(indirect + 3);
      }
      entries.back().name = text;
    } else if (auto t = AttrValue(line, "DW_AT_type")) {
      std::string ref = Trim(t->substr(1));
      if (ref.compare(0, 3, "<0x") == 0) entries.back().type = std::stoull(ref.substr(3), nullptr, 16);
    }
  }
  return entries;
}

// The variable entries with a name and a type, in stored order.
inline std::vector<OracleEntry> NamedTypedVariables(const std::vector<OracleEntry>& entries) {
  std::vector<OracleEntry> vars;
  for (const OracleEntry& e : entries) {
    if (e.tag == "DW_TAG_variable" && e.name && e.type) vars.push_back(e);
  }
  return vars;
}

inline std::map<uint64_t, const OracleEntry*> ByOffset(const std::vector<OracleEntry>& entries) {
  std::map<uint64_t, const OracleEntry*> m;
  for (const OracleEntry& e : entries) m[e.offset] = &e;
  return m;
}

inline std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The lines a walk over the first `count` named, typed variables writes when
// every type decodes to the name the oracle gives its entry.
inline std::vector<std::string> NamedTypeLines(const std::vector<OracleEntry>& entries, size_t count) {
  auto byOffset = testing_support::ByOffset(entries);
  std::vector<std::string> lines;
  auto vars = testing_support::NamedTypedVariables(entries);
  for (size_t i = 0; i < count && i < vars.size(); i++) {
    lines.push_back(Hex(*vars[i].type));
    const OracleEntry* t = byOffset.at(*vars[i].type);
    lines.push_back(t->name.value_or("<unnamed type>"));
  }
  return lines;
}

// The index among the named, typed variables of the first one called name.
inline size_t FirstIndex(const std::vector<OracleEntry>& vars, const std::string& name) {
  for (size_t i = 0; i < vars.size(); i++) {
    if (vars[i].name == name) return i;
  }
  ADD_FAILURE() << "the oracle lists no variable " << name;
  return vars.size();
}

// The executables this folder's CMakeLists builds.
inline std::string TypesFixture(const std::string& name) {
  return std::string(DWARF_TYPES_FIXTURES) + "/" + name;
}

}  // namespace testing_support
