/*
 * Turns libdw's raw entries into a depth-first stream of entries and into cached type objects with
 * a printable text. Small helpers decide which attribute forms count as text, reference or
 * constant. Type decoding is recursive: decode() keeps one slot per entry and calls build(), which
 * gets the text of a referenced type through textOf() and so comes back to decode().
 * LookupVariable() joins the two sides by handing the type references met on the walk to the
 * decoder. Readers, references and cached types all rest on the one libdw handle that DwarfData
 * opens and closes.
 */
#include "platform/dwarf_types/dwarf_types.h"

#include <dwarf.h>

#include "platform/format.h"

namespace platform {
namespace {

// Passing -1 asks libdw for its most recent error, so call this before another libdw call can
// replace that error.
Error libdwError() { return Error(dwarf_errmsg(-1)); }

bool isStringForm(unsigned form) {
  switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_strp_alt:
    case DW_FORM_GNU_str_index:
      return true;
    default:
      return false;
  }
}

// These forms hold an offset counted from the start of their own unit, which is why refAttr() can
// rebuild a section offset from them even when the target cannot be followed.
bool isLocalRefForm(unsigned form) {
  switch (form) {
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
      return true;
    default:
      return false;
  }
}

bool isRefForm(unsigned form) {
  switch (form) {
    case DW_FORM_ref_addr:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup4:
    case DW_FORM_ref_sup8:
    case DW_FORM_GNU_ref_alt:
      return true;
    default:
      return isLocalRefForm(form);
  }
}

// The text value of an attribute: no value when the entry lacks it or gives
// it in a non-text form; an error when a text form cannot be read (a string
// offset outside its section).
Result<std::optional<std::string>> textAttr(Dwarf_Die& die, unsigned name) {
  Dwarf_Attribute a;
  // An empty result carries neither a value nor an error, so callers must test the error and the
  // optional separately.
  if (!dwarf_attr(&die, name, &a) || !isStringForm(dwarf_whatform(&a))) return {};
  const char* s = dwarf_formstring(&a);
  if (!s) return {std::nullopt, libdwError()};
  return {std::string(s), {}};
}

// A reference value. One that leads nowhere keeps its offset, as far as the
// form tells it, and stays unresolved, so that decoding it fails.
std::optional<DwarfRef> refAttr(Dwarf_Die& die, unsigned name) {
  Dwarf_Attribute a;
  if (!dwarf_attr(&die, name, &a) || !isRefForm(dwarf_whatform(&a))) return std::nullopt;
  DwarfRef ref;
  if (dwarf_formref_die(&a, &ref.Entry)) {
    ref.Offset = dwarf_dieoffset(&ref.Entry);
    ref.Resolved = true;
    return ref;
  }
  // Clears whatever the failed lookup may have left, so an unresolved reference holds an empty
  // handle.
  ref.Entry = Dwarf_Die{};
  // The unit-relative value of a reference that libdw could not follow:
  // only the older call gives it.
  Dwarf_Off local = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool haveLocal = isLocalRefForm(dwarf_whatform(&a)) && dwarf_formref(&a, &local) == 0;
#pragma GCC diagnostic pop
  // The entry's section offset minus its offset within the unit is the unit's start. With the
  // entry at 0x1234, 0x34 into its unit, and a local value of 0x50, the result is 0x1200 + 0x50 =
  // 0x1250.
  if (haveLocal) ref.Offset = dwarf_dieoffset(&die) - dwarf_cuoffset(&die) + local;
  return ref;
}

// Accepts plain constant forms only. Blocks, expressions and references give no value, which lets
// memberOffset() go on to try a location expression and leaves an array bound computed at run time
// unknown.
std::optional<int64_t> constAttr(Dwarf_Die& die, unsigned name, bool sign) {
  Dwarf_Attribute a;
  if (!dwarf_attr(&die, name, &a)) return std::nullopt;
  switch (dwarf_whatform(&a)) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_udata:
    case DW_FORM_sdata:
    case DW_FORM_implicit_const:
      break;
    default:
      return std::nullopt;
  }
  if (sign) {
    Dwarf_Sword v = 0;
    if (dwarf_formsdata(&a, &v) != 0) return std::nullopt;
    return v;
  }
  Dwarf_Word v = 0;
  if (dwarf_formudata(&a, &v) != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The byte offset of a member: a constant, or the one-operation location
// expression that DWARF 2 producers write.
Result<int64_t> memberOffset(Dwarf_Die& member) {
  if (auto c = constAttr(member, DW_AT_data_member_location, false)) return {*c, {}};
  Dwarf_Attribute a;
  // A member without the attribute, as is usual in a union, sits at offset 0.
  if (!dwarf_attr(&member, DW_AT_data_member_location, &a)) return {0, {}};
  Dwarf_Op* ops = nullptr;
  size_t n = 0;
  // An expression of the single operation DW_OP_plus_uconst 8 gives 8. Longer expressions would
  // need evaluating against a real object, so they end in the error below.
  if (dwarf_getlocation(&a, &ops, &n) == 0 && n == 1 &&
      (ops[0].atom == DW_OP_plus_uconst || ops[0].atom == DW_OP_constu)) {
    return {static_cast<int64_t>(ops[0].number), {}};
  }
  return {0, Error(Sprintf("Could not read the offset of the member at %#v",
                           static_cast<uint64_t>(dwarf_dieoffset(&member))))};
}

const char* qualifierWord(int tag) {
  switch (tag) {
    case DW_TAG_const_type:
      return "const";
    case DW_TAG_volatile_type:
      return "volatile";
    case DW_TAG_restrict_type:
      return "restrict";
    case DW_TAG_atomic_type:
      return "_Atomic";
    default:
      return nullptr;
  }
}

const char* structWord(int tag) {
  switch (tag) {
    case DW_TAG_structure_type:
      return "struct";
    case DW_TAG_union_type:
      return "union";
    case DW_TAG_class_type:
      return "class";
    default:
      return nullptr;
  }
}

// Calls fn on each child of die; stops at the first error fn returns or the
// first child that cannot be read.
template <class Fn>
Error eachChild(Dwarf_Die& die, Fn fn) {
  Dwarf_Die kid;
  int r = dwarf_child(&die, &kid);
  // libdw answers 0 for an entry found, 1 for none and a negative number for a failure, so an
  // entry without children skips the loop and returns no error.
  while (r == 0) {
    if (Error e = fn(kid)) return e;
    r = dwarf_siblingof(&kid, &kid);
  }
  return r < 0 ? libdwError() : Error();
}

}  // namespace

// ---- walk ----

Error DwarfReader::nextUnit() {
  Dwarf_Off next = 0;
  size_t header = 0;
  // A positive result means no unit starts at this offset. That is the normal end of the walk, so
  // it sets done_ and returns no error; Next() has to check done_ after advance().
  int r = dwarf_next_unit(dbg_, nextUnitOffset_, &next, &header, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  if (r > 0) {
    done_ = true;
    return {};
  }
  // The unit's root entry directly follows its header.
  if (r < 0 || !dwarf_offdie(dbg_, nextUnitOffset_ + header, &current_)) return libdwError();
  nextUnitOffset_ = next;
  return {};
}

// Moves current_ one step in depth-first order. For a root U with children A and C, where A has a
// child B, the steps are U, A, B, C and then the next unit's root. parents_ holds the path above
// current_ and is empty at a root.
Error DwarfReader::advance() {
  if (!started_) {
    started_ = true;
    return nextUnit();
  }
  Dwarf_Die kid;
  int r = dwarf_child(&current_, &kid);
  if (r < 0) return libdwError();
  if (r == 0) {
    // The parent is saved before current_ is overwritten; the climb below needs it to find the
    // parent's sibling.
    parents_.push_back(current_);
    current_ = kid;
    return {};
  }
  // No children: the next sibling, or that of the nearest parent that has one.
  while (!parents_.empty()) {
    Dwarf_Die sibling;
    r = dwarf_siblingof(&current_, &sibling);
    if (r < 0) return libdwError();
    if (r == 0) {
      current_ = sibling;
      return {};
    }
    // The last child at this level is done, so the parent becomes current again and its sibling is
    // tried next. Once the root is current, parents_ is empty and the loop ends.
    current_ = parents_.back();
    parents_.pop_back();
  }
  return nextUnit();
}

Result<std::optional<DwarfEntry>> DwarfReader::Next() {
  // done_ stays set after the end or an error, so further calls return an empty result without
  // touching libdw.
  if (done_) return {};
  if (Error e = advance()) {
    done_ = true;
    return {std::nullopt, e};
  }
  if (done_) return {};
  DwarfEntry e;
  e.Offset = dwarf_dieoffset(&current_);
  e.Tag = dwarf_tag(&current_);
  if (e.Tag < 0) {  // an abbreviation code the unit does not define
    done_ = true;
    return {std::nullopt, libdwError()};
  }
  e.Children = dwarf_haschildren(&current_) > 0;
  auto [name, err] = textAttr(current_, DW_AT_name);
  if (err) {
    done_ = true;
    return {std::nullopt, err};
  }
  e.Name = std::move(name);
  e.Type = refAttr(current_, DW_AT_type);
  return {std::move(e), {}};
}

// ---- types ----

Result<std::unique_ptr<DwarfData>> DwarfData::Open(const ElfFile& exe) {
  Dwarf* dbg = dwarf_begin(exe.Fd(), DWARF_C_READ);
  if (!dbg) return {nullptr, libdwError()};
  return {std::unique_ptr<DwarfData>(new DwarfData(dbg)), {}};
}

// Releasing the handle also invalidates the entry handles kept in references and readers.
DwarfData::~DwarfData() { dwarf_end(dbg_); }

Result<const DwarfType*> DwarfData::Type(uint64_t offset) {
  Dwarf_Die die;
  if (!dwarf_offdie(dbg_, offset, &die)) {
    return {nullptr, Error(Sprintf("No type entry at %#v", offset))};
  }
  // Whether the entry is a type at all is not checked here; build() rejects the tags it does not
  // know.
  return decode(die, 0);
}

Result<const DwarfType*> DwarfData::Type(const DwarfRef& ref) {
  if (!ref.Resolved) {
    return {nullptr, Error(Sprintf("Reference to %#v leads outside the section", ref.Offset))};
  }
  return decode(ref.Entry, 0);
}

// Decodes each entry at most once, keyed by the address of its data. A finished slot holds a type
// or an error, and both are returned as they are on later requests. The depth check limits
// recursion along chains of distinct entries, while the busy flag catches chains that come back to
// an entry still being built.
Result<const DwarfType*> DwarfData::decode(Dwarf_Die die, size_t depth) {
  uint64_t offset = dwarf_dieoffset(&die);
  if (depth > kMaxTypeNesting) {
    return {nullptr, Error(Sprintf("Type at %#v is nested too deeply", offset))};
  }
  // A stub that stands for a type defined in a type unit: the definition.
  if (std::optional<DwarfRef> def = refAttr(die, DW_AT_signature); def && def->Resolved) {
    return decode(def->Entry, depth + 1);
  }
  // Entries of .debug_info and .debug_types may share offsets, never addresses.
  auto [it, fresh] = types_.try_emplace(reinterpret_cast<uintptr_t>(die.addr));
  // build() may add further slots through recursion. References to unordered_map elements survive
  // a rehash, so this one stays valid.
  Slot& slot = it->second;
  if (!fresh) {
    // Still busy means that this entry's own build() led back here, as with an unnamed pointer
    // whose target is itself; its text would never end.
    if (slot.busy) return {nullptr, Error(Sprintf("Type at %#v refers to itself", offset))};
    return {slot.type.get(), slot.err};
  }
  slot.busy = true;
  auto t = std::make_unique<DwarfType>();
  Error err = build(die, *t, depth);
  slot.busy = false;
  if (err) {
    slot.err = err;
    return {nullptr, err};
  }
  // The type lives on the heap and the slot owns it, so the returned pointer holds until the
  // DwarfData is destroyed.
  slot.type = std::move(t);
  return {slot.type.get(), {}};
}

// Gives the text of a referenced type, or none when there is no reference: "void" for a pointer's
// target, for example.
Result<std::string> DwarfData::textOf(const std::optional<DwarfRef>& ref, std::string_view none,
                                      size_t depth) {
  if (!ref) return {std::string(none), {}};
  // For an unresolved reference Type() decodes nothing and only produces the error, which is
  // passed on.
  if (!ref->Resolved) return {"", Type(*ref).err};
  auto [t, err] = decode(ref->Entry, depth + 1);
  if (err) return {"", err};
  return {t->Text, {}};
}

// Fills t from the entry and composes its text. Target, members and parameters are stored as
// references; another type is decoded only when its text has to be part of this one.
Error DwarfData::build(Dwarf_Die& die, DwarfType& t, size_t depth) {
  t.Offset = dwarf_dieoffset(&die);
  t.Tag = dwarf_tag(&die);
  auto [name, nameErr] = textAttr(die, DW_AT_name);
  if (nameErr) return nameErr;
  t.Name = std::move(name);
  if (auto size = constAttr(die, DW_AT_byte_size, false)) t.ByteSize = *size;
  Dwarf_Die cu;
  // Either sign is enough: the Go attribute on the entry itself, or Go as the language of its
  // unit.
  t.Go = dwarf_hasattr(&die, kDwarfAttrGoKind) ||
         (dwarf_diecu(&die, &cu, nullptr, nullptr) && dwarf_srclang(&cu) == DW_LANG_Go);
  t.Target = refAttr(die, DW_AT_type);

  // The structure first: the Go toolchain's name makes the text, so a Go
  // type never needs the texts of the types it refers to.
  const bool named = t.Go && t.Name;
  if (named) t.Text = *t.Name;
  auto text = [&](const std::optional<DwarfRef>& ref, std::string_view none,
                  std::string& into) -> Error {
    // Returning before textOf() keeps a named Go type from decoding its targets, so recursive Go
    // types end here and a target that cannot be decoded does no harm.
    if (named) return {};
    auto [s, err] = textOf(ref, none, depth);
    if (err) return err;
    into += s;
    return {};
  };

  if (const char* word = structWord(t.Tag)) {
    bool declaration = false;
    Dwarf_Attribute a;
    if (dwarf_attr(&die, DW_AT_declaration, &a)) dwarf_formflag(&a, &declaration);
    t.Incomplete = declaration;
    Error err = eachChild(die, [&](Dwarf_Die& kid) -> Error {
      // Other children, such as nested types or member functions, are not data members and are
      // passed over.
      if (dwarf_tag(&kid) != DW_TAG_member) return {};
      DwarfField f;
      auto [fieldName, nameErr] = textAttr(kid, DW_AT_name);
      if (nameErr) return nameErr;
      f.Name = fieldName.value_or("");
      f.Type = refAttr(kid, DW_AT_type);
      auto [byteOffset, offErr] = memberOffset(kid);
      if (offErr) return offErr;
      f.ByteOffset = byteOffset;
      f.BitSize = constAttr(kid, DW_AT_bit_size, false).value_or(0);
      f.BitOffset = constAttr(kid, DW_AT_bit_offset, false).value_or(0);
      if (f.BitOffset == 0) f.BitOffset = constAttr(kid, DW_AT_data_bit_offset, false).value_or(0);
      t.Fields.push_back(std::move(f));
      return {};
    });
    if (err) return err;
    // A name ends the text before any member type is decoded. A struct node with a member pointing
    // to struct node therefore prints as "struct node" instead of running into the busy check.
    if (named || t.Name) {
      if (!named) t.Text = std::string(word) + " " + *t.Name;
      return {};
    }
    t.Text = word;
    if (t.Incomplete) {
      t.Text += " /*incomplete*/";
      return {};
    }
    t.Text += " {";
    for (size_t i = 0; i < t.Fields.size(); i++) {
      const DwarfField& f = t.Fields[i];
      if (i > 0) t.Text += "; ";
      t.Text += f.Name + " ";
      // Only an unnamed structure gets this far, so a member without a type is an error just where
      // its text is needed.
      if (!f.Type) {
        return Error(Sprintf("Member %s of the type at %#v has no type", f.Name, t.Offset));
      }
      if (Error e = text(f.Type, "", t.Text)) return e;
      t.Text += "@" + std::to_string(f.ByteOffset);
      if (f.BitSize > 0) {
        t.Text += " : " + std::to_string(f.BitSize) + "@" + std::to_string(f.BitOffset);
      }
    }
    t.Text += "}";
    return {};
  }

  if (const char* word = qualifierWord(t.Tag)) {
    if (named) return {};
    // Qualifiers and pointers are written before their target, so a volatile pointer to const char
    // reads "volatile *const char".
    t.Text = std::string(word) + " ";
    return text(t.Target, "void", t.Text);
  }

  switch (t.Tag) {
    case DW_TAG_base_type:
      if (!named) t.Text = t.Name.value_or("?");
      return {};
    case DW_TAG_unspecified_type:
      if (!named) t.Text = t.Name.value_or("void");
      return {};
    case DW_TAG_typedef:
      if (!t.Name) return Error(Sprintf("Typedef at %#v has no name", t.Offset));
      // The target is kept as a reference but not decoded, so a cycle that passes through a
      // typedef ends at its name.
      t.Text = *t.Name;
      return {};
    case DW_TAG_pointer_type:
      if (named) return {};
      t.Text = "*";
      return text(t.Target, "void", t.Text);
    case DW_TAG_enumeration_type: {
      Error err = eachChild(die, [&](Dwarf_Die& kid) -> Error {
        if (dwarf_tag(&kid) != DW_TAG_enumerator) return {};
        DwarfEnumerator v;
        auto [valueName, nameErr] = textAttr(kid, DW_AT_name);
        if (nameErr) return nameErr;
        v.Name = valueName.value_or("");
        // Read as signed so that negative enumerators keep their sign in Value and in the text.
        auto value = constAttr(kid, DW_AT_const_value, true);
        if (!value) {
          return Error(Sprintf("Enumerator at %#v has no value",
                               static_cast<uint64_t>(dwarf_dieoffset(&kid))));
        }
        v.Value = *value;
        t.Enumerators.push_back(std::move(v));
        return {};
      });
      if (err) return err;
      if (named) return {};
      if (t.Name) {
        t.Text = "enum " + *t.Name;
        return {};
      }
      t.Text = "enum {";
      for (size_t i = 0; i < t.Enumerators.size(); i++) {
        if (i > 0) t.Text += "; ";
        t.Text += t.Enumerators[i].Name + "=" + std::to_string(t.Enumerators[i].Value);
      }
      t.Text += "}";
      return {};
    }
    case DW_TAG_array_type: {
      if (!t.Target) return Error(Sprintf("Array at %#v has no element type", t.Offset));
      Error err = eachChild(die, [&](Dwarf_Die& kid) -> Error {
        if (dwarf_tag(&kid) != DW_TAG_subrange_type) return {};
        // -1 stands for a dimension without a constant count and prints as "[]".
        int64_t count = -1;
        if (auto c = constAttr(kid, DW_AT_count, false)) {
          count = *c;
        } else if (auto upper = constAttr(kid, DW_AT_upper_bound, false)) {
          // The upper bound is inclusive and a missing lower bound counts as 0. For int[3][4] the
          // bounds 2 and 3 give counts 3 and 4 and the text "[3][4]int"; bounds 1 to 4 give 4.
          count = *upper - constAttr(kid, DW_AT_lower_bound, false).value_or(0) + 1;
        }
        t.Counts.push_back(count);
        return {};
      });
      if (err) return err;
      if (named) return {};
      // With no subrange child the loop below adds nothing, so the brackets are written here.
      if (t.Counts.empty()) t.Text = "[]";
      for (int64_t c : t.Counts) t.Text += c >= 0 ? "[" + std::to_string(c) + "]" : "[]";
      return text(t.Target, "", t.Text);
    }
    case DW_TAG_subroutine_type: {
      Error err = eachChild(die, [&](Dwarf_Die& kid) -> Error {
        int tag = dwarf_tag(&kid);
        if (tag == DW_TAG_unspecified_parameters) t.Variadic = true;
        // A parameter without a type is stored as an empty reference to keep positions right; it
        // becomes an error only when the text is composed.
        if (tag == DW_TAG_formal_parameter) t.Params.push_back(refAttr(kid, DW_AT_type));
        return {};
      });
      if (err) return err;
      if (named) return {};
      t.Text = "func(";
      for (size_t i = 0; i < t.Params.size(); i++) {
        if (i > 0) t.Text += ", ";
        if (!t.Params[i]) {
          return Error(Sprintf("Parameter %d of the function type at %#v has no type", i, t.Offset));
        }
        if (Error e = text(t.Params[i], "", t.Text)) return e;
      }
      // The comma is needed only after a named parameter type: "func(int, ...)" but "func(...)".
      if (t.Variadic) t.Text += t.Params.empty() ? "..." : ", ...";
      t.Text += ")";
      // A function without a result type ends at the parenthesis; no "void" is added.
      if (t.Target) {
        t.Text += " ";
        return text(t.Target, "", t.Text);
      }
      return {};
    }
    default:
      // Variables, subprograms and unsupported kinds of type end here, and decode() stores the
      // error in their slot.
      return Error(Sprintf("The entry at %#v is not a type this reader decodes (tag %#v)", t.Offset,
                           static_cast<uint64_t>(t.Tag)));
  }
}

// ---- lookup ----

Result<NamedVariable> LookupVariable(const ElfFile& exe, const std::string& name, std::FILE* out) {
  auto [data, err] = DwarfData::Open(exe);
  if (err) return {{}, err};
  DwarfReader reader = data->NewReader();
  for (;;) {
    auto [entry, readErr] = reader.Next();
    if (readErr) return {{}, readErr};
    if (!entry) return {{}, Error("Could not find symbol value")};
    // Name and type must be on the entry itself. A definition that only points to its declaration
    // through DW_AT_specification has no name here and is skipped.
    if (entry->Tag != kDwarfTagVariable || !entry->Name || !entry->Type) continue;
    // Written before decoding, so an entry whose type then fails still leaves its offset line in
    // the output.
    std::string line = Sprintf("%#v\n", entry->Type->Offset);
    std::fwrite(line.data(), 1, line.size(), out);
    auto [type, typeErr] = data->Type(*entry->Type);
    if (typeErr) continue;
    if (!type) throw ParseFailure("t is nil");
    line = type->Text + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    // The name is compared only after the type has decoded, so a matching variable with an
    // undecodable type is passed over and a later one of the same name can still be found. The
    // text is copied into the result because the type is destroyed with data on return.
    if (*entry->Name == name) return {{*entry->Name, type->Text}, {}};
  }
}

}  // namespace platform
