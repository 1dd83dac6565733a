/*
 * Checks identifiers, access lists, file modes and file creation against the running process's own
 * identity and real files in a temporary directory. The SID tests compare text and binary forms
 * and look up the current account. The list tests then follow entries through the attributes to a
 * mode, once through the classes and once with structures filled in by hand. The fixture holds a
 * one-entry list and the attributes pointing at it, which the last tests use to create files and
 * to provoke refusals.
 */
#include "vornhalt/auth/access_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/port/file.h"
#include "vornhalt/port/identity.h"
#include "vornhalt/testing/temp_dir.h"

namespace VAuth {
namespace {

// A failed query is recorded with EXPECT, since gtest's ASSERT macros need a void function; the
// caller then gets a default-constructed result.
port::FileOwnership ownership(const std::string& path) {
  port::FileOwnership o;
  int error = 0;
  EXPECT_TRUE(port::file_ownership(path, o, error)) << error;
  return o;
}

TEST(SidTest, TextAndBinaryForms) {
  const Sid user = Sid::unix_user(1000);
  EXPECT_EQ(user.text(), "S-1-22-1-1000");
  EXPECT_EQ(user.length(), 16u);
  // Revision 1, two sub-authorities, authority 22 in six big-endian bytes, then kind 1 and uid
  // 1000 (0x3E8) as little-endian words: 8 + 4 * 2 = 16 bytes.
  const uint8_t bytes[] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0};
  EXPECT_EQ(std::string(user.data(), user.data() + user.length()),
            std::string(bytes, bytes + sizeof bytes));
  EXPECT_EQ(user.uid(), 1000u);
  EXPECT_EQ(user.gid(), std::nullopt);
  EXPECT_EQ(Sid::unix_group(5).text(), "S-1-22-2-5");
  EXPECT_EQ(Sid::unix_group(5).gid(), 5u);

  struct Case {
    const char* text;
    bool valid;
    uint32_t length;
  };
  // The limits come in pairs: authority 2^48 - 1 parses and 2^48 does not, sub-authority 2^32 - 1
  // parses and 2^32 does not, 15 sub-authorities give 8 + 60 = 68 bytes and a sixteenth is
  // refused. The length 0 of the invalid rows is not compared.
  const Case cases[] = {
      {"S-1-22-1-0", true, 16},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true, 28},
      {"S-1-1-0", true, 12},
      {"S-1-5", true, 8},
      {"S-1-281474976710655-4294967295", true, 12},
      {"S-1-281474976710656-1", false, 0},
      {"S-1-5-4294967296", false, 0},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true, 68},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, 0},
      {"S-2-5-1", false, 0},
      {"S-1-", false, 0},
      {"S-1-5-", false, 0},
      {"S-1-5--1", false, 0},
      {"S-1-+5", false, 0},
      {"s-1-5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sid = Sid::parse(c.text);
    ASSERT_EQ(sid.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_TRUE(sid->valid());
    EXPECT_EQ(sid->length(), c.length);
    EXPECT_EQ(sid->text(), c.text);
  }
}

TEST(AccessControlTest, CurrentUserAndAccounts) {
  const auto me = current_user_sid();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->uid(), port::current_user_id());
  const auto name = port::current_user_name();
  ASSERT_TRUE(name.has_value());
  const auto by_name = account_sid(*name);
  ASSERT_NE(by_name, nullptr);
  // Equality with the user's SID also shows that a user is preferred when a group has the same
  // name.
  EXPECT_EQ(*by_name, *me);
  EXPECT_EQ(account_sid("no such account here"), nullptr);
}

TEST(AccessControlTest, ListForTheCurrentUser) {
  CAccessControlList list;
  EXPECT_EQ(list.acl_size(), 8u);
  EXPECT_EQ(list.build()->entries.size(), 0u);
  ASSERT_TRUE(list.add_current_user(kCredentialsMask));
  EXPECT_EQ(list.acl_size(), 8u + 16u + 8u);
  const AccessList* first = list.build();
  // Copied by value because the next build frees the list that `first` points to; only the copy
  // may be read after that.
  const AccessList copy = *first;
  const AccessList* second = list.build();
  for (const AccessList* acl : {&copy, second}) {
    EXPECT_EQ(acl->revision, 4);
    EXPECT_EQ(acl->size, 32u);
    ASSERT_EQ(acl->entries.size(), 1u);
    EXPECT_EQ(acl->entries[0].mask, 0x101F0000u);
    EXPECT_FALSE(acl->entries[0].deny);
    EXPECT_EQ(acl->entries[0].sid, *current_user_sid());
  }

  // The attributes borrow `second`, so the list must not be built again while they are in use.
  CAccessAttributes attributes(second);
  const SecurityAttributes& sa = attributes.attributes();
  EXPECT_EQ(sa.length, 24u);
  EXPECT_FALSE(sa.inherit_handle);
  ASSERT_EQ(sa.descriptor, &attributes.descriptor());
  EXPECT_EQ(sa.descriptor->revision, 1);
  ASSERT_NE(sa.descriptor->owner, nullptr);
  EXPECT_EQ(*sa.descriptor->owner, *current_user_sid());
  EXPECT_FALSE(sa.descriptor->owner_defaulted);
  EXPECT_TRUE(sa.descriptor->dacl_present);
  EXPECT_FALSE(sa.descriptor->dacl_defaulted);
  EXPECT_EQ(sa.descriptor->dacl, second);
  EXPECT_EQ(file_mode_of(sa), 0600u);
}

TEST(AccessControlTest, ModeFromEntries) {
  const Sid me = Sid::unix_user(port::current_user_id());
  const Sid other = Sid::unix_user(port::current_user_id() + 1);
  const Sid group = Sid::unix_group(port::current_group_id());
  struct Case {
    const char* what;
    std::vector<AccessEntry> entries;
    uint32_t mode;
  };
  // Rights add up and denials are then subtracted: in "write denied", generic-all gives 0600 and
  // the denied write removes 0200, leaving 0400. Standard rights map to no permission bit, and an
  // entry for the user's own group adds nothing to the mode.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"credentials", {{kCredentialsMask, me, false}}, 0600},
      {"generic read", {{kGenericRead, me, false}}, 0400},
      {"generic write", {{kGenericWrite, me, false}}, 0200},
      {"data rights", {{kFileReadData | kFileAppendData, me, false}}, 0600},
      {"standard rights only", {{kStandardRightsAll, me, false}}, 0},
      {"write denied", {{kGenericWrite, me, true}, {kGenericAll, me, false}}, 0400},
      {"other user", {{kGenericAll, other, false}}, 0},
      {"own group", {{kGenericAll, group, false}, {kGenericRead, me, false}}, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccessList acl;
    acl.entries = c.entries;
    SecurityDescriptor descriptor;
    // The "nothing" row depends on this flag: a list that is present but empty gives mode 0,
    // whereas attributes without a list give 0600.
    descriptor.dacl_present = true;
    descriptor.dacl = &acl;
    SecurityAttributes sa;
    sa.descriptor = &descriptor;
    EXPECT_EQ(file_mode_of(sa), c.mode);
  }
}

class SecuredFileTest : public ::testing::Test {
 protected:
  SecuredFileTest() {
    list_.add_current_user(kCredentialsMask);
    attributes_ = std::make_unique<CAccessAttributes>(list_.build());
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  port::TempDir dir_{"access_control_test_"};
  // Declared before attributes_ so that it is destroyed after them, as the attributes keep a
  // pointer into the list's built result.
  CAccessControlList list_;
  std::unique_ptr<CAccessAttributes> attributes_;
};

TEST_F(SecuredFileTest, CreatedForTheOwnerAlone) {
  const std::string fresh = path("credentials.dat");
  const std::string old = path("old.dat");
  port::set_file_contents(old, "old secret");
  // Starts wider than 0600 and with contents, so the loop shows that re-creation both tightens the
  // mode and empties the file.
  std::filesystem::permissions(old, std::filesystem::perms(0644));
  for (const std::string& p : {fresh, old}) {
    SCOPED_TRACE(p);
    int error = 0;
    ASSERT_TRUE(create_secured_file(p, attributes_->attributes(), true, error)) << error;
    const port::FileOwnership o = ownership(p);
    EXPECT_EQ(o.mode, 0600u);
    EXPECT_EQ(o.uid, port::current_user_id());
    EXPECT_EQ(port::file_contents(p), "");
    // Writing it afterwards keeps the mode.
    port::set_file_contents(p, "new");
    EXPECT_EQ(port::file_contents(p), "new");
    EXPECT_EQ(ownership(p).mode, 0600u);
  }
}

TEST_F(SecuredFileTest, Refusals) {
  int error = 0;
  // An owner this process cannot give a file to.
  const Sid other = Sid::unix_user(port::current_user_id() + 1);
  // A copy of the descriptor, so replacing the owner leaves the fixture's attributes unchanged;
  // the list pointer is still shared.
  SecurityDescriptor foreign = attributes_->descriptor();
  foreign.owner = &other;
  SecurityAttributes sa;
  sa.descriptor = &foreign;
  EXPECT_FALSE(create_secured_file(path("foreign"), sa, true, error));
  EXPECT_EQ(error, port::kErrorNotPermitted);
  EXPECT_FALSE(std::filesystem::exists(path("foreign")));

  // A missing folder, a directory, a file held by someone else.
  EXPECT_FALSE(
      create_secured_file(path("none/credentials.dat"), attributes_->attributes(), true, error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(create_secured_file(dir_.path(), attributes_->attributes(), true, error));
  EXPECT_EQ(error, port::kErrorIsDirectory);
  const std::string held = path("held");
  port::set_file_contents(held, "in use");
  port::FileOpenMode exclusive;
  exclusive.exclusive = true;
  const int holder = port::file_open(held, exclusive, error);
  ASSERT_GE(holder, 0) << error;
  EXPECT_FALSE(create_secured_file(held, attributes_->attributes(), true, error));
  EXPECT_EQ(error, port::kErrorWouldBlock);
  // The contents survive the refusal, so the exclusive hold has to be checked before the file is
  // emptied.
  EXPECT_EQ(port::file_contents(held), "in use");
  port::file_close(holder);
  // `error` still has the value from the refused creation, as neither call in between takes it.
  EXPECT_FALSE(port::system_error_text(error).empty());
}

}  // namespace
}  // namespace VAuth
