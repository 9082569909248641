#include "tests/support/signaturestub.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kovira::testing {

std::string SignatureStubDir() { return KOVIRA_SIGNATURE_STUB_DIR; }
std::string IncompleteSignatureStubDir() { return KOVIRA_SIGNATURE_STUB_INCOMPLETE_DIR; }

void WriteStubKey(const std::string& APath, const TStubKey& AKey) {
  std::ofstream file(APath, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + APath);
  // The first line is the marker EUReadPrivateKeyFile checks; lines without '=' are skipped there.
  file << "KOVIRA-TEST-KEY\npassword=" << AKey.Password << "\nowner=" << AKey.Owner
       << "\nexpires=" << AKey.Expires << "\nsign_error=" << AKey.SignError
       << "\nsign_empty=" << (AKey.SignEmpty ? 1 : 0) << "\n";
}

bool UnwrapStubSignature(const std::string& ASigned, std::string* ASigner, std::string* AData) {
  const std::string head = "KOVIRA-TEST-SIGNATURE\nsigner: ";
  // ASigned is the envelope as plain bytes, so the Base64 text the library answers must be decoded
  // first.
  if (ASigned.compare(0, head.size(), head) != 0) return false;
  auto signerEnd = ASigned.find('\n', head.size());
  if (signerEnd == std::string::npos || ASigned.compare(signerEnd + 1, 8, "length: ") != 0) return false;
  auto lengthEnd = ASigned.find("\n\n", signerEnd + 1);
  if (lengthEnd == std::string::npos) return false;
  // The offset 9 skips the newline and "length: ". Example: "...signer: A\nlength: 3\n\nabc" gives
  // length 3 and data "abc".
  std::size_t length =
      std::strtoull(ASigned.substr(signerEnd + 9, lengthEnd - signerEnd - 9).c_str(), nullptr, 10);
  std::string data = ASigned.substr(lengthEnd + 2);
  if (data.size() != length) return false;
  if (ASigner != nullptr) *ASigner = ASigned.substr(head.size(), signerEnd - head.size());
  if (AData != nullptr) *AData = std::move(data);
  return true;
}

}  // namespace kovira::testing
