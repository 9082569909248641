// Internal to fbclient/: how a result column's description and value in the client library's messages
// become a TFbField.
#pragma once

#include <string>

#include "fbclient/fbapi.h"
#include "fbclient/fbfield.h"

namespace kovira {

// Reads the client's message buffers into TFbField values.
struct TFbFieldDecoder {
  static void Describe(TFbField& AField, Firebird::IMessageMetadata* AMeta, unsigned AIndex,
                       const std::string& AIconv);
  static void Decode(TFbField& AField, Firebird::IMessageMetadata* AMeta, unsigned AIndex,
                     const unsigned char* ABuffer, Firebird::IAttachment* AAtt, Firebird::ITransaction* ATra);
};

}  // namespace kovira
