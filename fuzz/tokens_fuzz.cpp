// tokens.json as the token store reads it. When the store takes the file, a token created afterwards
// rewrites it, and a fresh store must read back every token it had with the same values, plus the new one;
// a token with a role or an expiry the store cannot take never authenticates, before or after.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dunvel/tokens.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira::dunvel;
using kovira::fuzz::Fail;

namespace {

bool SameInfo(const TTokenInfo& A, const TTokenInfo& B) {
  return A.Role == B.Role && A.Description == B.Description && A.Created == B.Created &&
         A.Expires == B.Expires && A.ExpiresAsWritten == B.ExpiresAsWritten;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  kovira::fuzz::StartLogCapture();
  static const std::string path = kovira::fuzz::ScratchDir() + "/tokens.json";
  kovira::fuzz::WriteFile(path, std::string(reinterpret_cast<const char*>(AData), ASize));

  TTokenStore store(path);
  TTokenTable before;
  std::string created;
  try {
    before = store.ListActiveTokens();
    TTokenInfo info;
    for (const auto& [token, expected] : before) {
      const bool valid = store.ValidateToken(token, info);
      if (!IsUsableToken(expected) && valid) Fail("a token the store cannot take authenticates", token);
      if (IsUsableToken(expected) && !valid && expected.Expires - TokenTimeNow() > 2)
        Fail("a listed token does not validate");
    }
    before = store.ListActiveTokens();
    created = store.CreateToken("worker", "made by the fuzzer", 0);
  } catch (const std::runtime_error&) {
    kovira::fuzz::CheckLogLines();
    return 0;  // a file the store does not take: refused with a reason, and left as it was
  }

  TTokenStore again(path);
  TTokenTable after = again.ListActiveTokens();
  const auto made = after.find(created);
  if (made == after.end() || made->second.Role != "worker" || made->second.Expires != 0)
    Fail("the token just created is not in the file");
  after.erase(made);
  for (const auto& [token, info] : before) {
    const auto found = after.find(token);
    // One that expired between the two readings is the only one allowed to go.
    if (found == after.end() && info.Expires - TokenTimeNow() <= 2) continue;
    if (found == after.end() || !SameInfo(info, found->second)) Fail("a token changed or was lost", token);
    after.erase(found);
  }
  if (!after.empty()) Fail("the rewritten file holds a token that was not there", after.begin()->first);
  kovira::fuzz::CheckLogLines();
  return 0;
}
