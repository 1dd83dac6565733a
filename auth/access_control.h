// Access control for files only their owner may use: security identifiers, access
// lists, the attributes a file is created with, and the creation itself.
//
// The model has the shape the credentials code needs: a list of access entries for
// security identifiers (SIDs), built into an access list, wrapped with an owner into
// security attributes, which a file is created with. On this system the identities are
// the Unix ones: a user is the SID S-1-22-1-<uid>, a group S-1-22-2-<gid> (authority 22,
// then the kind and the id as sub-authorities), and the process's identity is its
// effective user.
//
// What a created file gets (create_secured_file): the owner is the creating user (the
// attributes' owner must be that user, or unset); the permission bits come from the
// entries for that user: read for kGenericRead, kGenericAll or kFileReadData, write for
// kGenericWrite, kGenericAll, kFileWriteData or kFileAppendData, less whatever a denying
// entry for the user takes away. Execute is never given. Entries for other identities
// cannot be expressed in a file's mode and give nothing: group and others always get no
// access. Attributes without a list give the owner read and write. The credentials list (one entry,
// kCredentialsMask, for the current user) gives mode 0600. The mode is set as the file is created,
// so no wider mode is ever visible; an existing file that is re-created is tightened to it before
// it is emptied. The "hidden" attribute of the original platform has no counterpart here (a leading
// dot in the name is the convention, and the file's name is the caller's): nothing is done for it.
//
// Thread safety: the functions may be called from any thread; a list or attributes
// object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VAuth {

// Access mask bits.
inline constexpr uint32_t kFileReadData = 0x00000001;
inline constexpr uint32_t kFileWriteData = 0x00000002;
inline constexpr uint32_t kFileAppendData = 0x00000004;
inline constexpr uint32_t kStandardRightsAll = 0x001F0000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
// Generic-all with all standard rights: what the credentials file gives its user.
inline constexpr uint32_t kCredentialsMask = kGenericAll | kStandardRightsAll;

// A security identifier in its binary form: revision 1, the count of sub-authorities,
// the 48-bit identifier authority (big-endian), then each 32-bit sub-authority
// (little-endian). Its length is 8 + 4 per sub-authority, at most kMaxLength.
class Sid {
 public:
  static constexpr uint32_t kMaxLength = 68;
  static constexpr uint32_t kMaxSubAuthorities = 15;
  static constexpr uint64_t kUnixAuthority = 22;

  // S-1-22-1-<uid> and S-1-22-2-<gid>.
  static Sid unix_user(uint32_t uid);
  static Sid unix_group(uint32_t gid);
  // "S-1-<authority>-<sub>..." in decimal; nullopt for anything else.
  static std::optional<Sid> parse(std::string_view text);

  // An invalid SID (revision 0, no sub-authorities).
  Sid() = default;
  // A SID of the given authority and sub-authorities (at most kMaxSubAuthorities; more
  // give an invalid SID).
  Sid(uint64_t authority, const std::vector<uint32_t>& sub_authorities);

  bool valid() const;
  uint32_t length() const { return 8 + 4 * uint32_t{bytes_[1]}; }
  const uint8_t* data() const { return bytes_.data(); }
  uint64_t authority() const;
  uint32_t sub_authority_count() const { return bytes_[1]; }
  uint32_t sub_authority(uint32_t i) const;
  // "S-1-22-1-1000".
  std::string text() const;
  // The uid (gid) this SID names, if it is a Unix user (group) SID.
  std::optional<uint32_t> uid() const;
  std::optional<uint32_t> gid() const;

  bool operator==(const Sid& other) const;

 private:
  std::optional<uint32_t> unix_id(uint32_t kind) const;

  std::array<uint8_t, kMaxLength> bytes_{};
};

// The SID of the process's user.
std::unique_ptr<Sid> current_user_sid();
// The SID of the account `name` on this system: a user's, else a group's; none when
// there is no such account.
std::unique_ptr<Sid> account_sid(const std::string& name);

// One entry of an access list.
struct AccessEntry {
  uint32_t mask = 0;
  Sid sid;
  bool deny = false;
};

// A built access list: revision 4, its byte size, denying entries first, then allowing
// ones, each group in the order the entries were added.
struct AccessList {
  static constexpr uint8_t kRevision = 4;
  uint8_t revision = kRevision;
  uint32_t size = 0;
  std::vector<AccessEntry> entries;
};

class CAccessControlList {
 public:
  CAccessControlList() = default;
  virtual ~CAccessControlList();
  CAccessControlList(const CAccessControlList&) = delete;
  CAccessControlList& operator=(const CAccessControlList&) = delete;

  // Appends an allowing entry for current_user_sid(); false, adding nothing, when there
  // is no valid SID.
  bool add_current_user(uint32_t mask);

  // Builds the list from the entries. The object keeps it until the next build or its
  // own end; a second build replaces (and frees) the first.
  const AccessList* build();

  // The byte size a built list needs: 8 for its header, plus 8 and the SID's length for
  // each entry.
  uint32_t acl_size() const { return acl_size_; }
  const std::vector<AccessEntry>& entries() const { return entries_; }

 private:
  std::vector<AccessEntry> entries_;
  std::unique_ptr<AccessList> acl_;
  uint32_t acl_size_ = 8;
};

// The security descriptor the attributes carry (absolute form).
struct SecurityDescriptor {
  static constexpr uint8_t kRevision = 1;
  uint8_t revision = kRevision;
  const Sid* owner = nullptr;
  bool owner_defaulted = false;
  bool dacl_present = false;
  const AccessList* dacl = nullptr;
  bool dacl_defaulted = false;
};

// What the file-creation call receives.
struct SecurityAttributes {
  uint32_t length = 24;
  SecurityDescriptor* descriptor = nullptr;
  bool inherit_handle = false;
};

class CAccessAttributes {
 public:
  // Attributes whose descriptor has the current user as owner and `dacl` as its present
  // list. When the process's SID cannot be had, the owner is the account of the user's
  // name, and failing that none (the default applies).
  // REQUIRES: dacl (the caller's) outlives this object.
  explicit CAccessAttributes(const AccessList* dacl);
  virtual ~CAccessAttributes();
  CAccessAttributes(const CAccessAttributes&) = delete;
  CAccessAttributes& operator=(const CAccessAttributes&) = delete;

  const SecurityAttributes& attributes() const { return attributes_; }
  const SecurityDescriptor& descriptor() const { return descriptor_; }

 private:
  SecurityAttributes attributes_;
  SecurityDescriptor descriptor_;
  std::unique_ptr<Sid> owner_;
  std::unique_ptr<Sid> group_;  // never set here
};

// The permission bits the attributes give a file created by this process (see above).
uint32_t file_mode_of(const SecurityAttributes& attributes);

// Creates the file at `path` with the attributes' protection, full access, exclusively
// held while open, always created (an existing file is emptied, and its mode set first),
// and closes it. `hidden` is accepted for the original call's sake and has no effect.
// False with the system's error number in `error` when it cannot be created; EPERM when
// the attributes name an owner other than the creating user.
bool create_secured_file(const std::string& path, const SecurityAttributes& attributes, bool hidden,
                         int& error);

}  // namespace VAuth
