/*
 * Turns identities and access entries into the permission bits of a file and creates the file with
 * them. A CAccessControlList collects entries and freezes them into an AccessList, a
 * CAccessAttributes ties that list to an owner SID it holds itself, and create_secured_file reads
 * both through the attributes. These links are raw pointers, so the list object must be neither
 * rebuilt nor destroyed while attributes made from it are in use. Identities are compared by their
 * SID bytes, and entries for anyone but the current user leave the mode unchanged.
 */
#include "vornhalt/auth/access_control.h"

#include <charconv>

#include "vornhalt/port/file.h"
#include "vornhalt/port/identity.h"

namespace VAuth {

namespace {

constexpr uint32_t kUnixUserKind = 1;
constexpr uint32_t kUnixGroupKind = 2;
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// from_chars skips no spaces and takes no sign for an unsigned type, so requiring it to stop at
// the end of the text admits digits only. A value over 64 bits comes back as an error. Leading
// zeros pass: "007" gives 7.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The bits a mask gives: 4 read, 2 write.
uint32_t bits_of(uint32_t mask) {
  // kCredentialsMask contains the generic-all bit and so gives 6, while its standard-rights bits
  // match neither test.
  uint32_t bits = 0;
  if (mask & (kGenericAll | kGenericRead | kFileReadData)) bits |= 4;
  if (mask & (kGenericAll | kGenericWrite | kFileWriteData | kFileAppendData)) bits |= 2;
  return bits;
}

}  // namespace

Sid::Sid(uint64_t authority, const std::vector<uint32_t>& sub_authorities) {
  // Returning here leaves the bytes zeroed by their initialiser, and the revision 0 makes valid()
  // false.
  if (sub_authorities.size() > kMaxSubAuthorities || authority > kMaxAuthority) return;
  bytes_[0] = 1;
  bytes_[1] = static_cast<uint8_t>(sub_authorities.size());
  // Highest byte first: authority 22 leaves bytes 2 to 6 at 0 and puts 22 in byte 7.
  for (int i = 0; i < 6; ++i) bytes_[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  for (size_t k = 0; k < sub_authorities.size(); ++k) {
    for (int i = 0; i < 4; ++i) {
      bytes_[8 + 4 * k + i] = static_cast<uint8_t>(sub_authorities[k] >> (8 * i));
    }
  }
}

Sid Sid::unix_user(uint32_t uid) { return Sid(kUnixAuthority, {kUnixUserKind, uid}); }
Sid Sid::unix_group(uint32_t gid) { return Sid(kUnixAuthority, {kUnixGroupKind, gid}); }

std::optional<Sid> Sid::parse(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return std::nullopt;
  text.remove_prefix(4);
  std::vector<uint64_t> parts;
  for (;;) {
    const size_t dash = text.find('-');
    // Without a further dash, substr takes the whole rest, so the last part passes the same check.
    // An empty part, as in "5--1" or after a trailing dash, is refused by decimal.
    const auto part = decimal(text.substr(0, dash));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // parts[0] exists because the loop pushes a part before it can break. The limits are tested here
  // since the constructor would hand back an invalid SID instead of nullopt.
  if (parts[0] > kMaxAuthority || parts.size() - 1 > kMaxSubAuthorities) return std::nullopt;
  std::vector<uint32_t> subs;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > UINT32_MAX) return std::nullopt;
    subs.push_back(static_cast<uint32_t>(parts[i]));
  }
  return Sid(parts[0], subs);
}

bool Sid::valid() const { return bytes_[0] == 1 && bytes_[1] <= kMaxSubAuthorities; }

uint64_t Sid::authority() const {
  uint64_t a = 0;
  for (int i = 0; i < 6; ++i) a = (a << 8) | bytes_[2 + i];
  return a;
}

uint32_t Sid::sub_authority(uint32_t i) const {
  // 0 is also a legal sub-authority, so a caller that must tell the two apart checks the count
  // first, as unix_id does.
  if (i >= sub_authority_count()) return 0;
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | bytes_[8 + 4 * i + k];
  return v;
}

std::string Sid::text() const {
  std::string s = "S-" + std::to_string(bytes_[0]) + "-" + std::to_string(authority());
  for (uint32_t i = 0; i < sub_authority_count(); ++i) {
    s += '-';
    s += std::to_string(sub_authority(i));
  }
  return s;
}

std::optional<uint32_t> Sid::unix_id(uint32_t kind) const {
  // The count must be exactly 2: S-1-22-1-1000-5 names no user, although it begins like one.
  if (!valid() || authority() != kUnixAuthority || sub_authority_count() != 2 ||
      sub_authority(0) != kind) {
    return std::nullopt;
  }
  return sub_authority(1);
}

std::optional<uint32_t> Sid::uid() const { return unix_id(kUnixUserKind); }
std::optional<uint32_t> Sid::gid() const { return unix_id(kUnixGroupKind); }

bool Sid::operator==(const Sid& other) const {
  if (length() != other.length()) return false;
  for (uint32_t i = 0; i < length() && i < kMaxLength; ++i) {
    if (bytes_[i] != other.bytes_[i]) return false;
  }
  return true;
}

std::unique_ptr<Sid> current_user_sid() {
  return std::make_unique<Sid>(Sid::unix_user(port::current_user_id()));
}

std::unique_ptr<Sid> account_sid(const std::string& name) {
  if (const auto uid = port::user_id_of(name)) return std::make_unique<Sid>(Sid::unix_user(*uid));
  if (const auto gid = port::group_id_of(name)) {
    return std::make_unique<Sid>(Sid::unix_group(*gid));
  }
  return nullptr;
}

CAccessControlList::~CAccessControlList() = default;

bool CAccessControlList::add_current_user(uint32_t mask) {
  std::unique_ptr<Sid> sid = current_user_sid();
  if (sid == nullptr || !sid->valid()) return false;
  // The 8 is the entry's own header. A Unix user SID has 16 bytes, so the first call takes the
  // size from 8 to 32.
  acl_size_ += sid->length() + 8;
  entries_.push_back(AccessEntry{mask, *sid, false});
  return true;
}

const AccessList* CAccessControlList::build() {
  auto acl = std::make_unique<AccessList>();
  acl->size = acl_size_;
  // One pass for denials and one for allowances keeps the order of adding within each group.
  for (const bool deny : {true, false}) {
    for (const AccessEntry& e : entries_) {
      if (e.deny == deny) acl->entries.push_back(e);
    }
  }
  acl_ = std::move(acl);
  return acl_.get();
}

CAccessAttributes::CAccessAttributes(const AccessList* dacl) {
  // The attributes point into this same object, so a member-wise copy would refer to the
  // original's descriptor; copying is deleted in the class.
  attributes_.descriptor = &descriptor_;
  owner_ = current_user_sid();
  if (owner_ == nullptr || !owner_->valid()) {
    owner_.reset();
    if (const auto name = port::current_user_name()) {
      // Account names are at most 256 characters where they come from.
      owner_ = account_sid(name->substr(0, 256));
    }
  }
  if (owner_ != nullptr) descriptor_.owner = owner_.get();
  descriptor_.dacl_present = true;
  descriptor_.dacl = dacl;
}

CAccessAttributes::~CAccessAttributes() = default;

uint32_t file_mode_of(const SecurityAttributes& attributes) {
  const SecurityDescriptor* d = attributes.descriptor;
  // No list at all: the system's default protection, which here is the owner's alone.
  if (d == nullptr || !d->dacl_present || d->dacl == nullptr) return 0600;
  const Sid me = Sid::unix_user(port::current_user_id());
  // Both sets are gathered over the whole list before the subtraction, so a denial wins wherever
  // it stands. Generic write denied and generic all allowed give 6 less 2, and 4 << 6 is 0400. A
  // present but empty list gives 0, unlike a null one.
  uint32_t allowed = 0;
  uint32_t denied = 0;
  for (const AccessEntry& e : d->dacl->entries) {
    if (!(e.sid == me)) continue;
    (e.deny ? denied : allowed) |= bits_of(e.mask);
  }
  return (allowed & ~denied) << 6;
}

bool create_secured_file(const std::string& path, const SecurityAttributes& attributes, bool hidden,
                         int& error) {
  (void)hidden;  // no counterpart on this system
  const SecurityDescriptor* d = attributes.descriptor;
  // Tested before the file is opened, so a refusal leaves an existing file as it was.
  if (d != nullptr && d->owner != nullptr &&
      !(*d->owner == Sid::unix_user(port::current_user_id()))) {
    error = port::kErrorNotPermitted;
    return false;
  }
  port::FileOpenMode mode;
  mode.read_write = true;
  mode.disposition = port::FileDisposition::create_always;
  mode.exclusive = true;
  mode.create_mode = file_mode_of(attributes);
  // On Unix a creation mode affects only a file that does not exist yet, so an existing one needs
  // this request as well.
  mode.tighten_mode = true;
  const int fd = port::file_open(path, mode, error);
  if (fd < 0) return false;
  port::file_close(fd);
  return true;
}

}  // namespace VAuth
