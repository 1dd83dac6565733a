// The peer's commands: the stored form that a user table takes and a client's password
// then opens, the shipped example table, and both commands run as a user runs them.
#include "vornhalt/peer/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vornhalt/auth/handshake.h"
#include "vornhalt/peer/auth_service.h"
#include "vornhalt/testing/handshake_testing.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"

namespace VPeer {
namespace {

VAuth::SecureBuffer text(const std::string& s) {
  VAuth::SecureBuffer b;
  b.assign(s.data(), static_cast<uint32_t>(s.size()));
  return b;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user table line made from the command's stored form lets a client in with the
// password, in the variant it was made for, and not with another password.
TEST(StoredFormTest, TableEntryOpensForThePasswordOnly) {
  VAuth::TEST_set_amp_sha1_disabled(0);
  for (const bool sha256 : {true, false}) {
    SCOPED_TRACE(sha256 ? "sha256" : "sha1");
    const std::string form = stored_form("alice", 77, text("Secret-1"), sha256);
    EXPECT_EQ(form.size(), sha256 ? 7 + 64 : 5 + 40);
    std::vector<std::string> errors;
    const UserTable table =
        UserTable::parse("group Writers 2\nuser alice " + form + " 77 Writers\n", &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(table.users.size(), 1u);
    const AuthUser& user = table.users[0];
    VAuth::AmpServer server(sha256 ? VAuth::AmpSchemes::sha256_only : VAuth::AmpSchemes::sha1_only,
                            [&](const VAuth::SecureBuffer& name, VAuth::AmpAccount& account) {
                              account.user = name;
                              account.kind = user.kind;
                              account.secret = user.secret;
                              account.salt = user.salt;
                              account.grant.permission = 2;
                              return name.size() == 5 && std::memcmp(name.data(), "alice", 5) == 0;
                            });
    VAuth::testing::ServerLink link(server);
    for (const char* password : {"Secret-1", "Secret-2"}) {
      VAuth::Credentials c;
      c.user = text("alice");
      c.password = text(password);
      VAuth::AuthGrant grant;
      bool mismatch = false, abort = false;
      EXPECT_EQ(VAuth::run_handshake(c, false, sha256, link, grant, mismatch, abort),
                std::strcmp(password, "Secret-1") == 0)
          << password;
    }
  }
  VAuth::TEST_set_amp_sha1_disabled(-1);
}

TEST(StoredFormTest, ShippedExampleTableLoadsWhole) {
  UserTable table;
  std::vector<std::string> errors;
  ASSERT_TRUE(UserTable::load(VT_SOURCE_DIR "/peer/users.example", table, &errors));
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(table.users.size(), 4u);
  EXPECT_EQ(table.groups.size(), 2u);
  // Its stored forms are those of the passwords its comments name.
  const std::string file = file_text(VT_SOURCE_DIR "/peer/users.example");
  EXPECT_NE(file.find(stored_form("bob", 12, text("Bob-secret"), true) + " 12 "),
            std::string::npos);
  EXPECT_NE(file.find(stored_form("carol", 5, text("Carol-secret"), false) + " 5 "),
            std::string::npos);
}

// Runs `script` under /bin/sh with PEER naming the peer program; returns its exit status.
int shell(const std::string& script) {
  auto child = port::Subprocess::start({"/bin/sh", "-c", script},
                                       {{"PEER", VT_BINARY_DIR "/peer/platform_peer"},
                                        {"VT_IN_NETNS", std::nullopt},
                                        {"VT_WITH_PEER", std::nullopt}});
  EXPECT_TRUE(child);
  const std::optional<int> status = child ? child->wait_exit(60) : std::nullopt;
  if (child && status != 0) ADD_FAILURE() << child->stderr_text();
  return status.value_or(-1);
}

TEST(PeerCommandsTest, StoredFormAndControlAsRun) {
  port::TempDir dir("peer_commands_");
  const std::string out = dir.path() + "/out";
  // The password from standard input when there is no terminal.
  ASSERT_EQ(shell("printf 'Secret-1\\n' | \"$PEER\" stored-form alice 77 sha1 >" + out +
                  " && printf 'pw' | \"$PEER\" stored-form bob 4294967295 >>" + out +
                  " && ! \"$PEER\" stored-form bob 12x </dev/null 2>/dev/null"),
            0);
  EXPECT_EQ(file_text(out), stored_form("alice", 77, text("Secret-1"), false) + "\n" +
                                stored_form("bob", -1, text("pw"), true) + "\n");

  // The control client in the namespace of a running database service.
  ASSERT_EQ(shell(VT_SOURCE_DIR "/scripts/with-peer.sh \"$PEER\" db_service --db_rows=5 -- "
                                "/bin/sh -c '\"$PEER\" control commit 2 1 && \"$PEER\" control "
                                "--db_control_port=49995 status' >" +
                  out),
            0);
  std::istringstream lines(file_text(out));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "transaction 1002 rows 7");
}

}  // namespace
}  // namespace VPeer
