// ResponseSource: a CipherSource that also takes over the source of a response, so that
// the decrypting reader and what it reads from travel and die together.
//
// The request client hands a response out as a source; the authenticated client wraps
// it in a ResponseSource with the read key's decrypter and returns that to its caller.
// The response source is deleted after the cipher source is done with it.
//
// Thread safety: none; a source belongs to one thread.
#pragma once

#include <memory>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/type/source.h"

namespace VAuth {

class ResponseSource : public CipherSource {
 public:
  // Takes over `response`. A null response reads as an empty one (so the first read
  // fails with ReadError, as for any truncated message).
  ResponseSource(std::unique_ptr<VType::Source> response, Decrypter decrypter);
  ~ResponseSource() override;

 private:
  struct Owned {
    std::unique_ptr<VType::Source> source;
  };
  ResponseSource(Owned response, Decrypter decrypter);

  std::unique_ptr<VType::Source> response_;
};

}  // namespace VAuth
