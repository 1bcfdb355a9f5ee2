#include "hw/driver_planting.h"

#include <algorithm>

namespace ktx {
namespace {

constexpr char kAdvice[] =
    " Keep the program in a folder only administrators can change, such as one under "
    "C:\\Program Files.";
constexpr char kWarningStart[] =
    "users who are not administrators may be able to replace the driver: ";

// Principals that may change the driver's file and folder.
constexpr const char* kTrusted[] = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // Administrators
    "S-1-3-0",       // CREATOR OWNER, which stands for the owner of what is created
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
    {"S-1-5-32-547", "Power Users"},
};

uint32_t Le16(const uint8_t* bytes) { return bytes[0] | static_cast<uint32_t>(bytes[1]) << 8; }
uint32_t Le32(const uint8_t* bytes) {
  return Le16(bytes) | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// The SID at `at` of `bytes` with at most `room` bytes, as text; "" when it is no SID.
std::string SidAt(const uint8_t* at, size_t room) {
  if (room < win::kSidHeaderSize || at[0] != 1) return "";
  const size_t count = at[1];
  if (room < win::kSidHeaderSize + 4 * count) return "";
  uint64_t authority = 0;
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

bool Trusted(const std::string& sid, const std::string& own) {
  if (!own.empty() && sid == own) return true;
  for (const char* trusted : kTrusted) {
    if (sid == trusted) return true;
  }
  return false;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // surrogates pass as they are; the path is only shown
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The finding for one file or folder, or "" when there is none.
std::string Check(WinIoSystem& system, const std::u16string& path, bool folder,
                  const std::vector<uint8_t>& own_sid) {
  std::vector<uint8_t> descriptor;
  const std::string shown = Narrow(path);
  if (!system.GetFileSecurityW(path, &descriptor)) {
    const uint32_t error = system.GetLastError();
    if (!folder && (error == win::kErrorFileNotFound || error == win::kErrorPathNotFound)) {
      return "";
    }
    return "the access control of " + shown + " cannot be read (error " + std::to_string(error) +
           ")";
  }
  const std::string who = UntrustedWriter(descriptor, folder, own_sid);
  if (who.empty()) return "";
  if (who == "anyone") return shown + " has no access control (a FAT drive keeps none)";
  return who + " may write to " + shown;
}

}  // namespace

std::string SidText(const std::vector<uint8_t>& sid) { return SidAt(sid.data(), sid.size()); }

std::string UntrustedWriter(const std::vector<uint8_t>& descriptor, bool folder,
                            const std::vector<uint8_t>& own_sid) {
  const uint8_t* sd = descriptor.data();
  const size_t size = descriptor.size();
  if (size < win::kSdHeaderSize) return "anyone";
  if ((Le16(sd + win::kSdControlOffset) & win::kSeDaclPresent) == 0) return "anyone";
  const uint32_t dacl = Le32(sd + win::kSdDaclOffset);
  if (dacl == 0) return "anyone";  // a NULL DACL
  if (dacl > size || size - dacl < win::kAclHeaderSize) return "anyone";
  const uint8_t* acl = sd + dacl;
  const size_t acl_size = std::min<size_t>(Le16(acl + win::kAclSizeOffset), size - dacl);
  const uint32_t count = Le16(acl + win::kAclCountOffset);

  const uint32_t rights = win::kWriteDac | win::kWriteOwner | win::kGenericAll |
                          win::kGenericWrite | win::kFileWriteData |
                          (folder ? 0 : win::kFileAppendData);
  const std::string own = SidText(own_sid);
  size_t at = win::kAclHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (acl_size - at < win::kAceSidOffset) return "anyone";  // cut short
    const uint8_t* ace = acl + at;
    const size_t ace_size = Le16(ace + win::kAceSizeOffset);
    if (ace_size < win::kAceSidOffset || ace_size > acl_size - at) return "anyone";
    at += ace_size;
    // An inherit-only entry is for what the folder will hold, not for the folder.
    if (ace[0] != win::kAccessAllowedAceType || (ace[1] & win::kInheritOnlyAce) != 0) continue;
    if ((Le32(ace + win::kAceMaskOffset) & rights) == 0) continue;
    const std::string sid = SidAt(ace + win::kAceSidOffset, ace_size - win::kAceSidOffset);
    if (sid.empty()) return "anyone";
    if (!Trusted(sid, own)) return NameOf(sid);
  }
  return "";
}

std::string DriverPlantingWarning(WinIoSystem& system, const std::u16string& driver_path) {
  std::vector<uint8_t> own_sid;
  if (!system.GetTokenUserSid(&own_sid)) own_sid.clear();
  // The folder without its final backslash, but for a drive's root ("E:\\").
  const size_t slash = driver_path.rfind(u'\\');
  std::u16string folder =
      slash == std::u16string::npos ? std::u16string(u".") : driver_path.substr(0, slash + 1);
  if (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  std::string finding = Check(system, driver_path, false, own_sid);
  if (finding.empty()) finding = Check(system, folder, true, own_sid);
  return finding.empty() ? std::string() : kWarningStart + finding + "." + kAdvice;
}

}  // namespace ktx
