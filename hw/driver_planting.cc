/*
 * Works out whether anyone but a trusted principal could replace the driver, by parsing
 * self-relative security descriptors byte by byte. Finding first rules on the kind of path and
 * drive. It then calls Check for the driver file and for each folder up to the drive's root,
 * stopping at the first finding. Check fetches a descriptor through the WinIoSystem seam and asks
 * UntrustedWriter, then UntrustedOwner; both read SIDs through SidAt and match them against
 * kTrusted.
 */
#include "hw/driver_planting.h"

#include <algorithm>

namespace ktx {
namespace {

constexpr char kAdvice[] =
    " Keep the programs and drivers in a folder only administrators can change, such as one "
    "under C:\\Program Files.";
constexpr char kWarningStart[] =
    "users who are not administrators may be able to replace the driver: ";

// Principals that may change the driver's file and folders.
constexpr const char* kTrusted[] = {
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// Names for the principals a warning most often names.
struct KnownName {
  const char* sid;
  const char* name;
};
constexpr KnownName kNames[] = {
    {"S-1-1-0", "Everyone"},         {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-32-545", "Users"},       {"S-1-5-4", "Interactive"},
    {"S-1-5-32-546", "Guests"},      {"S-1-5-7", "Anonymous Logon"},
    {"S-1-5-32-547", "Power Users"}, {"S-1-3-0", "CREATOR OWNER"},
};

// Descriptor fields are little-endian, and these read them byte by byte, so neither alignment nor
// the host's byte order matters.
uint32_t Le16(const uint8_t* bytes) { return bytes[0] | static_cast<uint32_t>(bytes[1]) << 8; }
uint32_t Le32(const uint8_t* bytes) {
  return Le16(bytes) | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// The SID at `at` of `bytes` with at most `room` bytes, as text; "" when it is no SID.
std::string SidAt(const uint8_t* at, size_t room) {
  // A SID starts with revision 1 and a count of subauthorities of four bytes each, and both checks
  // keep every read within room. Example: 01 02 00 00 00 00 00 05 20 00 00 00 21 02 00 00 gives
  // S-1-5-32-545.
  if (room < win::kSidHeaderSize || at[0] != 1) return "";
  const size_t count = at[1];
  if (room < win::kSidHeaderSize + 4 * count) return "";
  uint64_t authority = 0;
  // The six authority bytes are big-endian, unlike the subauthorities after them.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | at[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (size_t i = 0; i < count; ++i) {
    text += "-" + std::to_string(Le32(at + win::kSidHeaderSize + 4 * i));
  }
  return text;
}

std::string NameOf(const std::string& sid) {
  for (const KnownName& known : kNames) {
    if (sid == known.sid) return known.name;
  }
  return sid;
}

bool Trusted(const std::string& sid) {
  for (const char* trusted : kTrusted) {
    if (sid == trusted) return true;
  }
  return false;
}

// The finding for one file or folder, or "" when there is none.
std::string Check(WinIoSystem& system, const std::u16string& path, bool folder) {
  std::vector<uint8_t> descriptor;
  const std::string shown = ShownPath(path);
  // Only a driver file missing with one of these two errors is passed over. A folder that can't be
  // read for any reason, or a file failing with another error, is a finding.
  if (!system.GetFileSecurityW(path, &descriptor)) {
    const uint32_t error = system.GetLastError();
    if (!folder && (error == win::kErrorFileNotFound || error == win::kErrorPathNotFound)) {
      return "";
    }
    return "the access control of " + shown + " cannot be read (error " + std::to_string(error) +
           ")";
  }
  const std::string who = UntrustedWriter(descriptor, folder);
  // UntrustedWriter says "anyone" both for a missing DACL and for a descriptor it can't make out,
  // so both land here.
  if (who == "anyone") return shown + " has no access control (a FAT drive keeps none)";
  if (!who.empty()) return who + " may write to " + shown;
  // The owner is checked only when no entry grants writing. "nobody known" is not empty, so an
  // unreadable owner is a finding too.
  const std::string owner = UntrustedOwner(descriptor);
  if (!owner.empty()) return shown + " is owned by " + owner + ", who may change its access";
  return "";
}

bool StartsWith(const std::u16string& text, const std::u16string& start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i) {
    char16_t c = text[i];
    // Only the text is upper-cased, and only its ASCII letters, so `start` must be given in upper
    // case, as "UNC\\" is.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != start[i]) return false;
  }
  return true;
}

// What a drive of `type` is, for a finding; "" for a disk of this computer.
std::string DriveKind(uint32_t type) {
  switch (type) {
    case win::kDriveFixed:
    case win::kDriveRamdisk:
      return "";
    case win::kDriveRemovable:
      return "a removable drive";
    case win::kDriveRemote:
      return "a network drive";
    case win::kDriveCdrom:
      return "an optical drive";
    default:
      return "a drive of unknown kind (" + std::to_string(type) + ")";
  }
}

// The finding for the driver's location, ending without a full stop, or "".
std::string Finding(WinIoSystem& system, const std::u16string& driver_path) {
  const std::string shown = ShownPath(driver_path);
  // "\\?\C:\..." (and "\\.\C:\...") is the same path as "C:\..." without the length
  // limit; its root is "\\?\C:\", never "\\?\C:", which is the volume.
  std::u16string prefix;
  if (StartsWith(driver_path, u"\\\\?\\") || StartsWith(driver_path, u"\\\\.\\")) {
    prefix = driver_path.substr(0, 4);
  }
  const std::u16string rest = driver_path.substr(prefix.size());
  // "\\server\..." is a share with or without a prefix; "UNC\" counts only after a prefix, as in
  // "\\?\UNC\server\...".
  if (StartsWith(rest, u"\\\\") || (!prefix.empty() && StartsWith(rest, u"UNC\\"))) {
    return shown + " is on a network share";
  }
  // Needs a letter, a colon and a backslash plus at least one more character, so "C:\" alone or
  // "C:x" is on no drive.
  const bool drive = rest.size() > 3 && rest[1] == u':' && rest[2] == u'\\' &&
                     ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'));
  if (!drive) return shown + " is on no drive of this computer";
  const std::u16string drive_root = rest.substr(0, 3);
  const std::string kind = DriveKind(system.GetDriveTypeW(drive_root));
  if (!kind.empty()) return ShownPath(drive_root) + " is " + kind;

  std::string finding = Check(system, driver_path, false);
  // The folders from the driver's own up to the drive's root, which keeps its backslash
  // (the root's backslash is at root_end - 1).
  const size_t root_end = prefix.size() + 3;
  std::u16string folder = driver_path;
  // Example: for "C:\A\B\d.sys", root_end is 3, and the loop checks "C:\A\B", then "C:\A", then
  // "C:\" (where the max raises slash 2 to 3). It stops once the folder is the root or a finding
  // appears.
  while (finding.empty() && folder.size() > root_end) {
    size_t slash = folder.rfind(u'\\');
    while (slash > root_end - 1 && folder[slash - 1] == u'\\') --slash;  // "A\\B" is "A\B"
    folder.resize(std::max(slash, root_end));
    finding = Check(system, folder, true);
  }
  return finding;
}

}  // namespace

std::string ShownPath(const std::u16string& text) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is combined: D83D DE00 becomes 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // half of a pair: a name Windows allows, but no character
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string SidText(const std::vector<uint8_t>& sid) { return SidAt(sid.data(), sid.size()); }

bool AdministratorsOwn(const std::vector<uint8_t>& sid) {
  const std::string text = SidText(sid);
  // A SID that can't be read gives "", so it never matches either.
  return text == "S-1-5-18" || text == "S-1-5-32-544";
}

std::string UntrustedWriter(const std::vector<uint8_t>& descriptor, bool folder) {
  const uint8_t* sd = descriptor.data();
  const size_t size = descriptor.size();
  // Every check that fails below treats the descriptor as giving everyone access, so a short or
  // damaged descriptor is reported rather than passed.
  if (size < win::kSdHeaderSize) return "anyone";
  if ((Le16(sd + win::kSdControlOffset) & win::kSeDaclPresent) == 0) return "anyone";
  const uint32_t dacl = Le32(sd + win::kSdDaclOffset);
  if (dacl == 0) return "anyone";  // a NULL DACL
  if (dacl > size || size - dacl < win::kAclHeaderSize) return "anyone";
  const uint8_t* acl = sd + dacl;
  // The ACL's size is clamped to what the descriptor holds, so a size claiming more can't lead
  // reads past its end.
  const size_t acl_size = std::min<size_t>(Le16(acl + win::kAclSizeOffset), size - dacl);
  const uint32_t count = Le16(acl + win::kAclCountOffset);

  // Any one of these bits lets a principal change the object or its access list. A folder adds
  // deleting its children; a file adds appending data.
  const uint32_t rights = win::kWriteDac | win::kWriteOwner | win::kGenericAll |
                          win::kGenericWrite | win::kDelete | win::kFileWriteData |
                          (folder ? win::kFileDeleteChild : win::kFileAppendData);
  size_t at = win::kAclHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at > acl_size || acl_size - at < win::kAceSidOffset) return "anyone";  // cut short
    const uint8_t* ace = acl + at;
    const size_t ace_size = Le16(ace + win::kAceSizeOffset);
    // An entry shorter than its header, or longer than what is left of the ACL, stops the walk.
    // Otherwise `at` moves on by the entry's own size.
    if (ace_size < win::kAceSidOffset || ace_size > acl_size - at) return "anyone";
    at += ace_size;
    const uint8_t type = ace[0];
    if (type > win::kMaxKnownAceType) return "anyone";
    size_t sid_offset = win::kAceSidOffset;
    if (type == win::kAccessAllowedObjectAceType ||
        type == win::kAccessAllowedCallbackObjectAceType) {
      // Object entries hold a four-byte flags word, then 16 bytes for each flag set, before the
      // SID. With both flags set, the SID starts 36 bytes past kAceSidOffset.
      if (ace_size < win::kAceSidOffset + 4) return "anyone";
      const uint32_t flags = Le32(ace + win::kAceSidOffset);
      sid_offset += 4;
      if (flags & win::kAceObjectTypePresent) sid_offset += 16;
      if (flags & win::kAceInheritedObjectTypePresent) sid_offset += 16;
      if (sid_offset > ace_size) return "anyone";
    } else if (type != win::kAccessAllowedAceType && type != win::kAccessAllowedCallbackAceType) {
      // A compound entry (an old server's) grants rights in a form not made out here.
      if (type == 4) return "anyone";
      continue;  // denials, audits and labels grant nothing
    }
    // An inherit-only entry is for what the folder will hold, not for the folder.
    if ((ace[1] & win::kInheritOnlyAce) != 0) continue;
    if ((Le32(ace + win::kAceMaskOffset) & rights) == 0) continue;
    const std::string sid = SidAt(ace + sid_offset, ace_size - sid_offset);
    // The first granting entry for an untrusted SID decides the answer; a SID that can't be read
    // counts as anyone.
    if (sid.empty()) return "anyone";
    if (!Trusted(sid)) return NameOf(sid);
  }
  return "";
}

std::string UntrustedOwner(const std::vector<uint8_t>& descriptor) {
  if (descriptor.size() < win::kSdHeaderSize) return "nobody known";
  const uint32_t owner = Le32(descriptor.data() + win::kSdOwnerOffset);
  // An offset of 0 names no owner, and one at or past the end can't be read.
  if (owner == 0 || owner >= descriptor.size()) return "nobody known";
  const std::string sid = SidAt(descriptor.data() + owner, descriptor.size() - owner);
  if (sid.empty()) return "nobody known";
  return Trusted(sid) ? "" : NameOf(sid);
}

std::string DriverPlantingWarning(WinIoSystem& system, const std::u16string& driver_path) {
  const std::string finding = Finding(system, driver_path);
  // Example: the finding "Users may write to C:\D" becomes kWarningStart, that finding, ".", and
  // then kAdvice, which brings its own leading space.
  return finding.empty() ? std::string() : kWarningStart + finding + "." + kAdvice;
}

}  // namespace ktx
