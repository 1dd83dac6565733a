/*
 * Runs the login prompt in a child process on a pseudo-terminal and plays the person at the
 * keyboard from the test. Most tests start a Session, whose child makes one next_credentials()
 * call and prints a RESULT line if it obtains credentials. The test waits for a prompt, types the
 * reply, and then judges the exit status, the collected output and the echo state. The last two
 * tests start their own child functions, to check interactive() and an interrupted read without
 * the credential walk.
 */
#include "vornhalt/auth/terminal_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/auth/credential_cache.h"
#include "vornhalt/port/terminal.h"
#include "vornhalt/testing/pseudo_terminal.h"

namespace VAuth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers each query with the fixed list given at construction, so a test decides which groups the
// prompt names, including none.
struct Groups : GroupQuery {
  explicit Groups(std::vector<std::string> names) : groups(std::move(names)) {}
  bool query_groups(int8_t& r, std::vector<std::string>& out) override {
    r = 1;
    out = groups;
    return true;
  }
  std::vector<std::string> groups;
};

std::string str(const SecureBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// In the child: the login step of the credential walk on the real terminal, with the
// process's own exit for Cancel; prints what it got.
int login_child(std::vector<std::string> group_names) {
  CredentialCache::Environment env = CredentialCache::system_environment();
  env.user_file = [] { return std::string(); };
  CredentialCache cache(env);
  Groups groups(std::move(group_names));
  int32_t state = 6;
  Credentials c;
  // Starts as true so that stored=0 in the result line proves the call itself cleared it.
  bool stored = true;
  // Status 3 keeps a plain failure apart from Cancel, which ends the process with status 1 inside
  // this call.
  if (!cache.next_credentials(groups, state, c, stored)) return 3;
  std::printf("\nRESULT user=<%s> password=<%s> remember=%d stored=%d\n", str(c.user).c_str(),
              str(c.password).c_str(), cache.remember() ? 1 : 0, stored ? 1 : 0);
  return 0;
}

struct Session {
  explicit Session(std::vector<std::string> groups = {"A", "B", "C"}) {
    pty = port::PseudoTerminal::start([groups] { return login_child(groups); });
  }
  std::unique_ptr<port::PseudoTerminal> pty;
};

TEST(TerminalLoginTest, OkWithTypedAnswers) {
  Session s;
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.pty->read_until("Login [", 10)) << s.pty->output();
  s.pty->type("bob\n");
  // The wait must come before typing: a password sent while echo is still on would appear in the
  // output ahead of RESULT and break the position check below.
  ASSERT_TRUE(s.pty->read_until("Password: ", 10)) << s.pty->output();
  s.pty->type("hunter2\n");
  ASSERT_TRUE(s.pty->read_until("[y/N]: ", 10)) << s.pty->output();
  s.pty->type("y\n");
  EXPECT_EQ(s.pty->wait_exit(10), 0) << s.pty->output();
  const std::string& out = s.pty->output();
  EXPECT_THAT(out, HasSubstr("Vornhalt Login"));
  EXPECT_THAT(out, HasSubstr("Please login as A, B or C:"));
  EXPECT_THAT(out, HasSubstr("Windows user details:"));
  EXPECT_THAT(out, HasSubstr("{S-1-22-1-"));
  EXPECT_THAT(out, HasSubstr("Remember login and password on this machine? [y/N]: "));
  EXPECT_THAT(out, HasSubstr("RESULT user=<bob> password=<hunter2> remember=1 stored=0"));
  // The password was not shown as it was typed: it appears only in the result line.
  EXPECT_EQ(out.find("hunter2"),
            out.find("RESULT") + std::string("RESULT user=<bob> password=<").size());
  EXPECT_TRUE(s.pty->echoing());
}

TEST(TerminalLoginTest, EmptyLoginTakesTheDefaultAndRememberDefaultsToNo) {
  Session s;
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.pty->read_until("Login [", 10));
  // Waits for the closing bracket too, since output read only up to "Login [" may not yet hold the
  // whole default.
  ASSERT_TRUE(s.pty->read_until("]: ", 10));
  const std::string out = s.pty->output();
  // 7 is the length of "Login [". If that text began at offset 0 and the prompt were "Login [ann]:
  // ", open would be 7, "]: " would be found at 10, and substr(7, 3) would give "ann".
  const size_t open = out.find("Login [") + 7;
  const std::string default_login = out.substr(open, out.find("]: ", open) - open);
  s.pty->type("\n");
  ASSERT_TRUE(s.pty->read_until("Password: ", 10));
  s.pty->type("pw\n");
  ASSERT_TRUE(s.pty->read_until("[y/N]: ", 10));
  s.pty->type("\n");
  EXPECT_EQ(s.pty->wait_exit(10), 0);
  EXPECT_THAT(s.pty->output(),
              HasSubstr("RESULT user=<" + default_login + "> password=<pw> remember=0"));
}

TEST(TerminalLoginTest, CancelEndsTheProcessWithEchoRestored) {
  struct Case {
    const char* name;
    const char* keys;
  };
  // In a terminal's line mode, Ctrl-D on an empty line reads as end of input, but after "abc" the
  // first one only hands over the pending bytes, so that case needs a second.
  const Case cases[] = {
      {"end of input at the password", "\x04"},
      {"interrupt at the password", "\x03"},
      {"end of input after a partial password", "abc\x04\x04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.pty);
    ASSERT_TRUE(s.pty->read_until("Login [", 10));
    s.pty->type("bob\n");
    ASSERT_TRUE(s.pty->read_until("Password: ", 10));
    s.pty->type(c.keys);
    EXPECT_EQ(s.pty->wait_exit(10), 1) << s.pty->output();
    EXPECT_TRUE(s.pty->echoing());
    EXPECT_THAT(s.pty->output(), Not(HasSubstr("RESULT")));
  }
}

TEST(TerminalLoginTest, EndOfInputAtTheLogin) {
  Session s;
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.pty->read_until("Login [", 10));
  s.pty->type("\x04");
  EXPECT_EQ(s.pty->wait_exit(10), 1);
}

TEST(TerminalLoginTest, EmptyGroupListIsAConfigurationError) {
  // The empty vector is spelled out because omitting the argument would select the default groups
  // A, B and C.
  Session s(std::vector<std::string>{});
  ASSERT_TRUE(s.pty);
  EXPECT_EQ(s.pty->wait_exit(10), 1);
  EXPECT_THAT(s.pty->output(), HasSubstr("Security Configuration Error"));
  EXPECT_THAT(s.pty->output(), HasSubstr("There are no groups with the required permission."));
  EXPECT_THAT(s.pty->output(), HasSubstr("Please contact the platform administrator."));
  EXPECT_THAT(s.pty->output(), Not(HasSubstr("Login [")));
}

TEST(TerminalLoginTest, AProcessOnATerminalIsInteractive) {
  auto pty = port::PseudoTerminal::start([] {
    if (!TerminalLoginUi().interactive()) return 9;
    return 0;
  });
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty->wait_exit(10), 0);
}

TEST(TerminalLoginTest, AnInterruptReachingAnotherThreadEndsTheRead) {
  // The process's other threads (the network workers) may take the signal: the read on
  // this thread must end all the same, without waiting for a key.
  auto pty = port::PseudoTerminal::start([] {
    std::unique_ptr<port::Terminal> t = port::Terminal::open();
    if (t == nullptr) return 9;
    std::thread other([] {
      // The delay gives the main thread time to block in read_line() before the signal is raised.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::raise(SIGINT);  // delivered to this thread, not the reading one
    });
    char line[16];
    size_t length = 0;
    const port::Terminal::Read r = t->read_line("Say: ", line, sizeof line, length, true);
    // Joined before returning on either outcome, because destroying a joinable std::thread
    // terminates the process.
    other.join();
    return r == port::Terminal::Read::interrupted ? 0 : 1;
  });
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->read_until("Say: ", 10));
  // Empty if the child has not exited within 3 seconds. The newline then releases the child, but
  // status stays empty, so the comparison with 0 still fails the test.
  const std::optional<int> status = pty->wait_exit(3);
  if (!status) pty->type("\n");  // let a read that missed it end, so the child can go
  EXPECT_EQ(status, 0) << pty->output();
}

}  // namespace
}  // namespace VAuth
