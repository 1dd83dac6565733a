#include "vornhalt/auth/response_source.h"

#include <utility>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VAuth {
namespace {

std::unique_ptr<VType::Source> or_empty(std::unique_ptr<VType::Source> response) {
  if (response != nullptr) return response;
  return std::make_unique<VType::MemorySource>(std::make_unique<VType::DynamicMemoryBuffer>(0));
}

}  // namespace

ResponseSource::ResponseSource(std::unique_ptr<VType::Source> response, Decrypter decrypter)
    : ResponseSource(Owned{or_empty(std::move(response))}, std::move(decrypter)) {}

// The cipher source is built on the response before the response is moved into place;
// the object it points to stays where it is.
ResponseSource::ResponseSource(Owned response, Decrypter decrypter)
    : CipherSource(*response.source, std::move(decrypter)), response_(std::move(response.source)) {}

// response_ is destroyed here, before the CipherSource part, which no longer reads.
ResponseSource::~ResponseSource() = default;

}  // namespace VAuth
