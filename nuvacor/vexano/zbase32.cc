/*
 * The z-base-32 encoder and decoder on Crypto++'s base-N filters.
 */
#include "zbase32.h"

#include <array>

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>

namespace nuvacor {

// The 33rd element is the terminating zero. A character's position is its 5-bit value, so
// reordering the string changes both encoding and decoding.
const char kZBase32Alphabet[33] = "ybndrfg8ejkmcpqxot1uwisza345h769";

}  // namespace nuvacor

namespace {

const CryptoPP::byte *alphabetBytes() {
  return reinterpret_cast<const CryptoPP::byte *>(nuvacor::kZBase32Alphabet);
}

}  // namespace

ZBase32Encoder::ZBase32Encoder(CryptoPP::BufferedTransformation *attachment, int groupSize,
                               const std::string &separator, const std::string &terminator)
    : SimpleProxyFilter(new CryptoPP::BaseN_Encoder(new CryptoPP::Grouper), attachment) {
  // The wrapped encoder is created without an alphabet, so it has to be initialised here before
  // any data arrives.
  IsolatedInitialize(CryptoPP::MakeParameters(CryptoPP::Name::GroupSize(), groupSize)(
      CryptoPP::Name::Separator(), CryptoPP::ConstByteArrayParameter(separator))(
      CryptoPP::Name::Terminator(), CryptoPP::ConstByteArrayParameter(terminator)));
}

ZBase32Encoder::~ZBase32Encoder() = default;

void ZBase32Encoder::IsolatedInitialize(const CryptoPP::NameValuePairs &parameters) {
  // Initialize, unlike IsolatedInitialize, also reaches the Grouper attached behind the encoder,
  // which needs the group size, separator and terminator. The caller's parameters are searched
  // first, then the alphabet and bit count added here.
  m_filter->Initialize(CryptoPP::CombinedNameValuePairs(
      parameters, CryptoPP::MakeParameters(CryptoPP::Name::EncodingLookupArray(), alphabetBytes(), false)(
                      CryptoPP::Name::Log2Base(), 5, true)));
}

// The table and bit count go straight to the base constructor, because a virtual call made during
// base construction can't reach this class's IsolatedInitialize.
ZBase32Decoder::ZBase32Decoder(CryptoPP::BufferedTransformation *attachment)
    : BaseN_Decoder(GetDefaultDecodingLookupArray(), 5, attachment) {}

ZBase32Decoder::~ZBase32Decoder() = default;

void ZBase32Decoder::IsolatedInitialize(const CryptoPP::NameValuePairs &parameters) {
  // Supplying the table again lets a later initialisation with empty parameters keep this
  // alphabet.
  BaseN_Decoder::IsolatedInitialize(CryptoPP::CombinedNameValuePairs(
      parameters, CryptoPP::MakeParameters(CryptoPP::Name::DecodingLookupArray(), GetDefaultDecodingLookupArray(),
                                           false)(CryptoPP::Name::Log2Base(), 5, true)));
}

const int *ZBase32Decoder::GetDefaultDecodingLookupArray() {
  /* A function-local static is initialised exactly once, and threads that
   * arrive meanwhile wait until it is complete. */
  static const std::array<int, 256> table = [] {
    std::array<int, 256> built{};
    // Sets all 256 entries to -1, then gives each alphabet character its position: 'y' becomes 0
    // and '9' becomes 31. The final false turns off case folding, so 'Y' stays -1.
    InitializeDecodingLookupArray(built.data(), alphabetBytes(), 32, false);
    return built;
  }();
  return table.data();
}
