/*
 * Checks the query's exact bytes, then feeds hand-laid answers, whole and damaged, to the reader
 * and compares the return value, the completeness and the fields kept.
 */
#include "vornhalt/auth/access_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/testing/handshake_testing.h"

namespace VAuth {
namespace {

using testing::Bytes;

TEST(AccessQueryTest, RequestIsHeaderByteAndLevel) {
  VType::DynamicMemoryBuffer out(16);
  {
    VType::MemorySink sink(&out, false);
    write_access_query(sink, 2);
  }
  EXPECT_EQ(testing::bytes_of(out), (Bytes{24, 2}));
}

// Answers written byte by byte from the layout: r; when r is not 0 "[", a 32-bit count,
// that many strings (32-bit length and bytes), "]" and the flag f.
TEST(AccessQueryTest, ReadsAnswersLaidOutByteByByte) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool read;
    bool complete;
    int8_t requirement;
    std::vector<std::string> groups;
    bool amp2;
  };
  // In "count far beyond the data" only two bytes follow the count, too few for a string's 32-bit
  // length, so no group is stored and the reply is incomplete. In "sha1 only" a string of length 0
  // still counts as one group with an empty name.
  const Case cases[] = {
      {"no authentication", {0}, true, true, 0, {}, false},
      {"two groups, sha256 by requirement",
       {3, '[', 0, 0, 0, 2, 0, 0, 0, 1, 'A', 0, 0, 0, 2, 'B', 'C', ']', 0},
       true,
       true,
       3,
       {"A", "BC"},
       true},
      {"sha256 by flag", {1, '[', 0, 0, 0, 0, ']', 3}, true, true, 1, {}, true},
      {"sha1 only", {1, '[', 0, 0, 0, 1, 0, 0, 0, 0, ']', 1}, true, true, 1, {""}, false},
      {"flag missing", {1, '[', 0, 0, 0, 0, ']'}, true, false, 1, {}, false},
      {"cut in the group list",
       {2, '[', 0, 0, 0, 5, 0, 0, 0, 1, 'A', 0, 0},
       true,
       false,
       2,
       {"A"},
       false},
      {"count far beyond the data",
       {2, '[', 0x7F, 0xFF, 0xFF, 0xFF, ']', 3},
       true,
       false,
       2,
       {},
       false},
      {"wrong bracket", {2, '(', 0, 0, 0, 0, ']', 3}, true, false, 2, {}, false},
      {"empty", {}, false, false, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<VType::Source> in = testing::source_of(c.bytes);
    AccessReply reply;
    // Starts as true so that the "empty" row passes only if the reader itself clears it before its
    // early return.
    bool complete = true;
    EXPECT_EQ(read_access_reply(*in, reply, &complete), c.read);
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(reply.requirement, c.requirement);
    EXPECT_EQ(reply.groups, c.groups);
    // An incomplete answer may lack its flag, so the amp2 column means nothing in those rows.
    if (c.complete) {
      EXPECT_EQ(reply.amp2_supported(), c.amp2);
    }
  }
}

}  // namespace
}  // namespace VAuth
