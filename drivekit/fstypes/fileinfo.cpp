/*
 * Renders the file-system value types as text. A mode becomes a ten-character listing string,
 * Windows attributes become a hex number with the names of the known bits, and a Stat becomes one
 * JSON object that carries both as plain integers. The functions keep no state and change nothing
 * in the values they render.
 */
#include "drivekit/fstypes/fileinfo.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "drivekit/json/json.hpp"

namespace fstypes {

namespace {

struct AttrName {
  uint32_t bit;
  const char* name;
};

// Names come out in the order of this table. A bit without an entry shows in the hex number only:
// 0x8 gives "0x00000008" with no name list.
constexpr AttrName kAttrNames[] = {
    {0x1, "READONLY"},      {0x2, "HIDDEN"},        {0x4, "SYSTEM"},
    {0x10, "DIRECTORY"},    {0x20, "ARCHIVE"},      {0x80, "NORMAL"},
    {0x100, "TEMPORARY"},   {0x200, "SPARSE"},      {0x400, "REPARSE"},
    {0x800, "COMPRESSED"},  {0x1000, "OFFLINE"},    {0x4000, "ENCRYPTED"},
    {0x40000, "RECALL_ON_OPEN"}, {0x400000, "RECALL_ON_DATA_ACCESS"},
};

}  // namespace

std::string FileMode::String() const {
  // Position 0 is the kind, 1 to 9 the permissions. The first matching kind wins, so Device with
  // CharDevice gives 'b'.
  std::string s(10, '-');
  if (bits & Dir) s[0] = 'd';
  else if (bits & Symlink) s[0] = 'l';
  else if (bits & Device) s[0] = 'b';
  else if (bits & CharDevice) s[0] = 'c';
  else if (bits & Socket) s[0] = 's';
  else if (bits & NamedPipe) s[0] = 'p';
  const char* rwx = "rwx";
  // Runs from bit 8, the owner's read, down to bit 0: 0600 has bits 8 and 7 set and gives
  // "rw-------".
  for (int i = 0; i < 9; i++)
    if (bits & (1u << (8 - i))) s[1 + i] = rwx[i % 3];
  // Has to run after the permissions are filled in, because it looks at the execute position:
  // lower case if 'x' was there, upper case if not. SetUID with 0755 gives "rws", with 0644 "rwS".
  auto special = [&](int idx, uint32_t flag, char lower) {
    if (!(bits & flag)) return;
    s[idx] = s[idx] == 'x' ? lower : static_cast<char>(lower - 'a' + 'A');
  };
  special(3, SetUID, 's');
  special(6, SetGID, 's');
  special(9, Sticky, 't');
  return s;
}

std::vector<std::string> WinFileAttributes::Names() const {
  std::vector<std::string> out;
  for (const auto& a : kAttrNames)
    if (bits & a.bit) out.emplace_back(a.name);
  return out;
}

std::string WinFileAttributes::String() const {
  auto names = Names();
  if (names.empty()) return fmt::format("0x{:08X}", bits);
  return fmt::format("0x{:08X} [{}]", bits, fmt::join(names, ", "));
}

std::string StatJSON(const Stat& st) {
  json::Writer w;
  w.BeginObject();
  // Int takes a signed value, so anything above INT64_MAX is written as a double instead.
  auto num = [&](std::string_view k, uint64_t v) {
    w.Key(k);
    if (v <= static_cast<uint64_t>(INT64_MAX)) w.Int(static_cast<int64_t>(v));
    else w.Number(static_cast<double>(v));
  };
  auto str = [&](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  // The order of these calls is the member order in the output, which has to match the one listed
  // for Stat.
  str("name", st.Name);
  num("size", st.Size);
  num("alloc_size", st.AllocSize);
  num("file_id", st.FileID);
  num("volume_dev", st.VolumeDev);
  num("rdev", st.Rdev);
  num("mode", st.Mode.bits);
  num("win_attrs", st.WinAttrs.bits);
  str("btime", FormatRFC3339(st.Btime));
  str("mtime", FormatRFC3339(st.Mtime));
  str("atime", FormatRFC3339(st.Atime));
  str("ctime", FormatRFC3339(st.Ctime));
  num("uid", st.Uid);
  num("gid", st.Gid);
  str("owner", st.Owner);
  str("group", st.Group);
  str("link_target", st.LinkTarget);
  num("reparse_tag", st.ReparseTag);
  w.Key("size_unknown");
  w.Bool(st.SizeUnknown);
  w.EndObject();
  return w.Take();
}

}  // namespace fstypes
