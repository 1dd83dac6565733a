/*
 * Pins the byte layout of the group reply, start position, multicast messages and update reply, in
 * both directions where a reader exists. Expected bytes are spelled out by hand, so a writer and a
 * reader that share the same mistake still fail. Writers run through written(), which returns what
 * reached the sink; readers run on a Reader over a byte vector, often one cut short or altered to
 * reach the failure paths.
 */
#include "vornhalt/tes/client_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VTES {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const VType::MemoryBuffer& b) { return {b.data(), b.data() + b.length()}; }

// The member order matters: source reads through buffer, and buffer points into copy, so copy must
// be constructed first and destroyed last. Owning the bytes lets a test pass a temporary vector.
struct Reader {
  explicit Reader(const Bytes& bytes)
      : copy(bytes),
        buffer(static_cast<uint32_t>(copy.size()), copy.data(), static_cast<uint32_t>(copy.size()),
               false),
        source(&buffer, false) {}
  Bytes copy;
  VType::ExternalMemoryBuffer buffer;
  VType::MemorySource source;
};

template <class Write>
Bytes written(Write write) {
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  EXPECT_TRUE(write(sink));
  return bytes_of(buffer);
}

// Each field gets a different value, so that swapped fields or a wrong byte order show up in the
// comparison with kSampleReply.
GroupReply sample_reply() {
  GroupReply r;
  r.head.group.bytes = {239, 1, 2, 3, 0x13, 0x88};
  r.head.transaction_number = 0x0102030405060708;
  r.head.schema_version = 7;
  r.position.present = true;
  r.position.next_seq = 42;
  r.position.session = {1, 2, 3, 4, 5};
  r.hints = {65536, 131072, 64};
  return r;
}

// 60 bytes: the head takes 0 to 21, the start position 22 to 47 and the hints 48 to 59. The tests
// below cut and patch at these offsets.
const Bytes kSampleReply = {
    239,  1, 2, 3,  0x13, 0x88,                           // group 239.1.2.3:5000
    1,    2, 3, 4,  5,    6,    7, 8,                     // transaction number
    0,    0, 0, 0,  0,    0,    0, 7,                     // schema version
    0,    0, 0, 42,                                       // next sequence number
    0x5B, 0, 0, 0,  1,    0,    0, 0, 2,    0, 0, 0,  3,  // session id
    0,    0, 0, 4,  0,    0,    0, 5, 0x5D,               //
    0,    1, 0, 0,  0,    2,    0, 0, 0,    0, 0, 64,     // buffer hints
};

TEST(ClientMessages, GroupReplyBytes) {
  const GroupReply reply = sample_reply();
  EXPECT_EQ(written([&](VType::Sink& s) { return reply.write(s); }), kSampleReply);
  EXPECT_EQ(reply.head.group.text(), "239.1.2.3:5000");

  Reader in(kSampleReply);
  GroupReply read;
  ASSERT_TRUE(read.read(in.source));
  EXPECT_TRUE(in.source.at_end());
  EXPECT_EQ(read.head.group, reply.head.group);
  EXPECT_EQ(read.head.transaction_number, reply.head.transaction_number);
  EXPECT_EQ(read.head.schema_version, 7u);
  EXPECT_EQ(read.position, reply.position);
  EXPECT_EQ(read.hints.socket_buffer, 65536);
  EXPECT_EQ(read.hints.receive_buffer, 131072);
  EXPECT_EQ(read.hints.repair_window, 64);
}

TEST(ClientMessages, GroupReplyWithoutPositionOrCut) {
  // Without a position only the 12 bytes of hints follow the head: too few for a
  // position, so the hints are read as hints.
  Bytes no_position(kSampleReply.begin(), kSampleReply.begin() + 22);
  no_position.insert(no_position.end(), kSampleReply.end() - 12, kSampleReply.end());
  Reader in(no_position);
  GroupReply read;
  ASSERT_TRUE(read.read(in.source));
  EXPECT_FALSE(read.position.present);
  EXPECT_EQ(read.hints.repair_window, 64);

  // Cut inside the head, or after a position (hints short). A cut leaving 25 bytes or
  // fewer after the head reads as a reply without a position.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{21}, size_t{50}, kSampleReply.size() - 1}) {
    SCOPED_TRACE(cut);
    Reader short_in(Bytes(kSampleReply.begin(), kSampleReply.begin() + cut));
    GroupReply r;
    EXPECT_FALSE(r.read(short_in.source));
  }
  // Byte 26 is the session id's opening marker, after the 22-byte head and the 4-byte sequence
  // number. The length is right here, so the error must be a protocol error.
  Bytes bad_marker = kSampleReply;
  bad_marker[26] = 0x5C;
  Reader bad(bad_marker);
  GroupReply r;
  EXPECT_FALSE(r.read(bad.source));
  EXPECT_EQ(bad.source.error(), VType::Source::kReadProtocolError);
}

// 23 bytes between the markers 0x5B and 0x5D inclusive: the 64-bit id 9 ends at byte 13, and the
// row's 1 and 2 follow as 32-bit numbers.
const Bytes kInsertChange9 = {0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                              0,    9, 0, 0, 0, 1, 0, 0, 0, 2, 0x5D};

TEST(ClientMessages, TransactionMessageBytesInClearAndEncrypted) {
  Change<testing::TestRow> insert(0, kInsertChange, 9, {1, 2});
  const std::vector<const BaseChange*> changes = {&insert};
  // The none kind passes the body through, which shows its plaintext layout.
  Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 1};
  expected.insert(expected.end(), kInsertChange9.begin(), kInsertChange9.end());
  expected.push_back(0);
  EXPECT_EQ(written([&](VType::Sink& s) {
              return write_transaction_message(s, 300, VAuth::Encrypter(), changes);
            }),
            expected);

  VAuth::SecureBuffer key(16);
  for (uint32_t i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(i * 7);
  const Bytes sealed = written([&](VType::Sink& s) {
    return write_transaction_message(s, 300, VAuth::make_encrypter(VAuth::kCipherAES, key),
                                     changes);
  });
  // The kind and the number, 9 bytes, stay in clear. The body is 1 + 23 + 1 = 25 bytes, padded to
  // 32, and 16 more bytes come with it: 57 in all. A body of exactly 32 would grow to 48, as
  // padding is never empty.
  const size_t plain = expected.size() - 9;
  ASSERT_EQ(sealed.size(), 9 + 16 + 16 * (plain / 16 + 1));
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 9, sealed.begin()));
  Reader in(Bytes(sealed.begin() + 9, sealed.end()));
  VAuth::CipherSource body(in.source, VAuth::make_decrypter(VAuth::kCipherAES, key));
  Bytes opened(plain);
  ASSERT_TRUE(body.get_bytes(static_cast<uint32_t>(plain), opened.data()));
  // The padding must not surface as data: after the 25 plaintext bytes the source is at its end.
  EXPECT_TRUE(body.at_end());
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), expected.begin() + 9));
}

TEST(ClientMessages, EstablishMessageBytes) {
  const Bytes dump = {0, 0, 0, 0, 0, 0, 0, 5, 0x5B, 0, 0, 0, 0, 0x5D};
  Bytes expected = {1};
  expected.insert(expected.end(), dump.begin(), dump.end());
  EXPECT_EQ(written([&](VType::Sink& s) {
              return write_establish_message(s, VAuth::Encrypter(), [&](VType::Sink& d) {
                return d.put_bytes(static_cast<uint32_t>(dump.size()), dump.data());
              });
            }),
            expected);
}

// One byte short is no error: read returns true, consumes nothing and clears the present flag left
// from the full read before.
TEST(ClientMessages, StartPositionNeedsMoreThan25Bytes) {
  StartPosition p;
  p.present = true;
  p.next_seq = -1;
  p.session = {9, 8, 7, 6, 5};
  const Bytes bytes = written([&](VType::Sink& s) { return p.write(s); });
  ASSERT_EQ(bytes.size(), StartPosition::kWireSize);
  Reader exact(bytes);
  StartPosition read;
  ASSERT_TRUE(read.read(exact.source));
  EXPECT_EQ(read, p);
  Reader short_in(Bytes(bytes.begin(), bytes.end() - 1));
  ASSERT_TRUE(read.read(short_in.source));
  EXPECT_FALSE(read.present);
  EXPECT_EQ(short_in.source.available(), 25u);  // left for whoever reads next
}

TEST(ClientMessages, UpdateReply) {
  struct Case {
    Bytes bytes;
    bool result;
  };
  // An empty reply and a byte that is neither 0 nor 1 count as false; a byte after the boolean is
  // ignored.
  const Case cases[] = {{{1}, true}, {{0}, false}, {{}, false}, {{2}, false}, {{1, 0}, true}};
  for (const Case& c : cases) {
    Reader in(c.bytes);
    EXPECT_EQ(read_update_reply(&in.source), c.result) << c.bytes.size();
  }
  EXPECT_FALSE(read_update_reply(nullptr));
}

}  // namespace
}  // namespace VTES
