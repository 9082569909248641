// The stand-in signature library of the tests (signaturestub/libeusign.cpp): where it is built, its key
// files, and the envelope its signing puts around the data.
#pragma once

#include <string>

namespace kovira::testing {

// Folders holding the built stand-in as the PRRO worker looks for it (libEUSignCP.so), with a trailing
// separator: the complete library, and one that lacks the export EUGetJKSPrivateKeyFile.
std::string SignatureStubDir();
std::string IncompleteSignatureStubDir();

// A key file of the stand-in.
struct TStubKey {
  std::string Password = "secret";
  std::string Owner = "Test Cashier";
  // End of the certificate's validity: "+400d", "+36h", "+10d3h", "-1d" from the moment the worker reads it
  // (rounded up to a whole minute), "yyyy-mm-dd hh:nn" as it stands (also an invalid one), or "none" for a
  // certificate the library cannot find.
  std::string Expires = "+400d";
  int SignError = 0;       // a code signing fails with
  bool SignEmpty = false;  // signing succeeds without data
};
void WriteStubKey(const std::string& APath, const TStubKey& AKey = TStubKey());

// Takes the stand-in's envelope off signed data: the signer (the key's owner text) and the data as it was
// signed. False when ASigned is no such envelope.
bool UnwrapStubSignature(const std::string& ASigned, std::string* ASigner, std::string* AData);

}  // namespace kovira::testing
